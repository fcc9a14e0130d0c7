#pragma once
// The editor's main view: the whole interface at its design size of 1240 x 760 (the
// editor scales it as a whole). It attaches its controls to the processor's
// parameters, calls the processor, the capture slot and the machine-wide settings for
// presets, captures, impulse responses and calibration, and keeps itself in step with
// the processor by polling every 33 ms; it installs no listeners of its own.

#include "ui/AmpSelector.h"
#include "ui/AmpVisual.h"
#include "ui/CabDisplay.h"
#include "ui/ReductionMeter.h"
#include "ui/TunerOverlay.h"
#include "ui/VelvaneLook.h"
#include "ui/Widgets.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>
#include <utility>

class VelvaneProcessor;

class VelvaneView : public juce::Component, public juce::FileDragAndDropTarget, public juce::Timer
{
public:
    explicit VelvaneView(VelvaneProcessor& processor);
    ~VelvaneView() override;

    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;

    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    void filesDropped(const juce::StringArray& files, int x, int y) override;
    void fileDragEnter(const juce::StringArray& files, int x, int y) override;
    void fileDragExit(const juce::StringArray& files) override;

    // One polling step: brings every widget in line with the processor.
    void timerCallback() override;

    // The user's actions.
    void applyPreset(int index);
    void presetChosen();
    void previousPreset(int presetCount);
    void nextPreset(int presetCount);
    void toggleTuner();
    void previousCapture();
    void nextCapture();
    void chooseCapture();
    void toggleCalibrate();
    void interfaceLevelChanged();
    void chooseIR();
    void loadCaptureFile(const juce::File& file);

    // The text under the cabinet box: which impulse response plays.
    juce::String cabinetCaption() const;
    // The line under the capture's name: its text and colour (loading, error,
    // description or help).
    std::pair<juce::String, juce::Colour> captureStatusLine() const;
    // That text as drawn: one line, or two when it does not fit on one
    // (`splitIntoTwoLines`; the help text has a line for each of its sentences).
    juce::StringArray captureStatusLines() const;
    // Where the amp's name goes above the amp knobs, and the capture's name in its place
    // while CAPTURE is selected (up to the capture buttons); the subtitle and the preset
    // note go beside or below them.
    juce::Rectangle<int> ampNameArea() const;
    juce::Rectangle<int> captureNameArea() const;
    static constexpr float captureStatusFontHeight = 11.0f;
    // Amp index 0..5 from the "amp" parameter.
    int currentAmp() const;
    bool isTunerShown() const;
    // How visible the preset note is: 1 for 5.4 s after a preset is applied, falling to
    // 0 at 6 s.
    float presetNoteWeight() const;

    // Design size of the view; the editor scales it as a whole.
    static constexpr int designWidth = 1240;
    static constexpr int designHeight = 760;
    // Seconds a preset's description stays fully visible, and when it is gone.
    static constexpr double presetNoteHold = 5.4;
    static constexpr double presetNoteEnd = 6.0;

    VelvaneProcessor& processor;
    juce::TooltipWindow tooltipWindow { this, 700 };

    ArrowButton presetPrevButton { false };
    ArrowButton presetNextButton { true };
    juce::ComboBox presetBox;

    int shownPreset = -2;
    bool bypassShown = false;
    juce::String presetNote;
    double presetNoteTime = -100.0;
    bool dragHover = false;
    juce::String captureStatusKey;

    juce::TextButton capturePrevButton { "<" };
    juce::TextButton captureNextButton { ">" };
    juce::TextButton loadCaptureButton { "LOAD" };
    juce::TextButton calibrateButton { "CALIBRATE" };
    juce::Slider interfaceLevelSlider { juce::Slider::LinearBar, juce::Slider::TextBoxLeft };

    PowerButton bypassButton;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> bypassAttachment;
    juce::TextButton tunerButton { "TUNER" };
    juce::ComboBox qualityBox;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> qualityAttachment;

    AmpSelector ampSelector;
    AmpVisual ampVisual;

    Knob gainKnob, bassKnob, midKnob, trebleKnob, presenceKnob, depthKnob, masterKnob;

    SectionPanel gatePanel, octavePanel, compPanel, swellPanel, cabinetPanel, chorusPanel, tremoloPanel,
        detunePanel, delayPanel, reverbPanel, vhsPanel;

    Knob gateThreshKnob, gateReleaseKnob;
    Knob octLevelKnob, octDryKnob, octToneKnob;
    Knob compSustainKnob, compAttackKnob, compLevelKnob;
    Knob swellRiseKnob, swellSensKnob;
    Knob micPosKnob, lowCutKnob, highCutKnob;
    Knob modRateKnob, modDepthKnob, modMixKnob;
    Knob tremRateKnob, tremDepthKnob, tremShapeKnob;
    Knob detuneCentsKnob, detuneDelayKnob, detuneMixKnob;
    Knob delayTimeKnob, delayFeedbackKnob, delayToneKnob, delayModKnob, delayMixKnob;
    Knob reverbSizeKnob, reverbToneKnob, reverbPreKnob, reverbMixKnob;
    Knob vhsAmountKnob, vhsWobbleKnob, vhsNoiseKnob, vhsMixKnob;

    ReductionMeter reductionMeter;
    juce::ComboBox cabBox, delayDivisionBox, tremDivisionBox;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> cabAttachment, delayDivisionAttachment,
        tremDivisionAttachment;
    juce::TextButton loadIrButton { "LOAD IR" };
    CabDisplay cabDisplay;

    ChoiceButtons chorusModeButtons, reverbModeButtons;
    juce::TextButton delaySyncButton { "SYNC" }, delayPingButton { "PING-PONG" }, delayAnalogButton { "ANALOG" };
    juce::TextButton tremSyncButton { "SYNC" }, tremStereoButton { "STEREO" };
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> delaySyncAttachment, delayPingAttachment,
        delayAnalogAttachment, tremSyncAttachment, tremStereoAttachment;

    Knob inGainKnob, outGainKnob;
    TunerOverlay tunerOverlay;

    std::unique_ptr<juce::FileChooser> chooser;

    juce::Rectangle<int> headerArea, ampPanel, masterPanel, meterArea, bypassCover;
    float inputLevel = 0.0f, outputLevel = 0.0f;
    int shownAmp = -1;

    // The seven amp knobs in row order.
    std::array<Knob*, 7> ampKnobs() { return { &gainKnob, &bassKnob, &midKnob, &trebleKnob, &presenceKnob, &depthKnob, &masterKnob }; }
    std::array<SectionPanel*, 11> sectionPanels()
    {
        return { &gatePanel, &octavePanel, &compPanel, &swellPanel, &cabinetPanel, &chorusPanel,
                 &tremoloPanel, &detunePanel, &delayPanel, &reverbPanel, &vhsPanel };
    }

private:
    void buildSections();
    void syncPresetBox();
    void closeTunerWhenHidden();
    void drawHeader(juce::Graphics& g);
    void drawMeter(juce::Graphics& g, juce::Rectangle<int> area, float level, const juce::String& label);
    float tapeLevel() const;

    bool wasShowing = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VelvaneView)
};
