#pragma once
// The small components the main view is built from: a labelled knob, a switchable
// effect section, a row of choice buttons, the bypass power button and the preset
// arrows, with the grid layout and parameter helpers they share.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

class VelvaneProcessor;

// The parameter's current plain value from the tree's atomics (0 for an unknown ID).
float rawParameterValue(const juce::AudioProcessorValueTreeState& tree, const juce::String& parameterId);
float rawParameterValue(VelvaneProcessor& processor, const juce::String& parameterId);

// Adds the choices of a choice parameter to `box` with item ids 1, 2, ...; does
// nothing for any other parameter.
void fillChoiceBox(juce::ComboBox& box, juce::AudioProcessorValueTreeState& tree, const juce::String& parameterId);

// Places `components` in rows of `columns` equal cells over `area`, each row centred
// horizontally (a short last row sits in the middle). Fewer than one column counts
// as one.
void layoutGrid(juce::Rectangle<int> area, const std::vector<juce::Component*>& components, int columns);

// A labelled rotary control bound to one parameter.
class Knob : public juce::Component
{
public:
    Knob(juce::AudioProcessorValueTreeState& tree, const juce::String& parameterId, const juce::String& name,
         juce::Colour colour);

    void resized() override;
    // Sets the dial's fill colour, repainting only when it changes.
    void setFillColour(juce::Colour colour);

    juce::Slider slider;
    juce::Label label;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> attachment;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Knob)
};

// A rounded panel for one switchable effect section: title, on/off switch, optional
// activity light and the section's controls, which are dimmed while it is off.
class SectionPanel : public juce::Component
{
public:
    SectionPanel(juce::AudioProcessorValueTreeState& tree, const juce::String& title, juce::Colour colour,
                 const juce::String& switchId);

    void resized() override;
    void paint(juce::Graphics& g) override;
    // Dims or lights the controls when the switch changed since the last call.
    void refreshLook();
    bool isOn() const;

    const juce::Colour colour;
    std::function<void(juce::Rectangle<int>)> layout;
    std::function<float()> light;
    std::function<void(juce::Graphics&, juce::Rectangle<float>)> headerPainter;

    juce::AudioProcessorValueTreeState& tree;
    const juce::String title;
    const juce::String switchId;
    bool lastOn = true;
    juce::TextButton powerSwitch { "ON" };
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> switchAttachment;

    static constexpr int headerHeight = 36;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SectionPanel)
};

// One button per choice of a choice parameter; the chosen one is lit.
class ChoiceButtons : public juce::Component
{
public:
    ChoiceButtons(juce::AudioProcessorValueTreeState& tree, const juce::String& parameterId, juce::Colour colour);

    // Lights the button of the parameter's current choice.
    void refresh();
    // Sets the parameter to choice `index` (as one host-notified gesture).
    void select(int index);
    void setTooltips(const juce::StringArray& texts);
    void resized() override;

    juce::AudioProcessorValueTreeState& tree;
    const juce::String parameterId;
    juce::OwnedArray<juce::TextButton> buttons;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ChoiceButtons)
};

// The round bypass button, drawn as a power symbol; its toggle state is "bypassed".
class PowerButton : public juce::Button
{
public:
    PowerButton();
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PowerButton)
};

// A small rounded button with a left or right chevron.
class ArrowButton : public juce::Button
{
public:
    explicit ArrowButton(bool pointsRight);
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;

    const bool pointsRight;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ArrowButton)
};

// Sets a parameter to a plain value as one host-notified change gesture, snapping the
// value to the parameter's range. Does nothing for an unknown ID.
void setParameterPlain(juce::AudioProcessorValueTreeState& tree, const juce::String& parameterId, float plain);
