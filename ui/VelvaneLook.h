#pragma once
// The editor's visual theme: the named palette, the amp accent colours, the
// look-and-feel installed on the whole editor window and the drawing helpers that the
// widgets share (glowing text and paths, the scanline film of the display boxes).

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace palette
{
inline const juce::Colour background { 0xff07051au };
inline const juce::Colour panel { 0xff100b29u };
inline const juce::Colour controlFace { 0xff1c1542u };
inline const juce::Colour outline { 0xff2a2157u };
inline const juce::Colour text { 0xffece8ffu };
inline const juce::Colour textBright { 0xfff4f0ffu };
inline const juce::Colour textDim { 0xff8a83b8u };
inline const juce::Colour accentPink { 0xffff2fd6u };
inline const juce::Colour accentCyan { 0xff22e6ffu };
inline const juce::Colour display { 0xff3dffd0u };
inline const juce::Colour displayBackground { 0xff04110fu };
inline const juce::Colour alert { 0xffff3b5cu };
inline const juce::Colour titleStart { 0xffff2f7eu };
inline const juce::Colour titleEnd { 0xffffe14du };

// Section colours.
inline const juce::Colour gate { 0xff6f86ffu };
inline const juce::Colour octave { 0xffff8a3du };
inline const juce::Colour comp { 0xffffd23du };
inline const juce::Colour swell { 0xff6dffc8u };
inline const juce::Colour cabinet { 0xffece8ffu };
inline const juce::Colour chorus { 0xff22e6ffu };
inline const juce::Colour tremolo { 0xffff4fd8u };
inline const juce::Colour detune { 0xff9d7bffu };
inline const juce::Colour delay { 0xff3dffb0u };
inline const juce::Colour reverb { 0xffffb84du };
inline const juce::Colour vhs { 0xffff3b5cu };
} // namespace palette

// The accent colour of amp model `index` (the choices of parameter "amp": GLASS, PRISM,
// CHROME, STATIC, LASER, CAPTURE); the index is clamped to 0..5.
juce::Colour ampAccentColour(int index);

// The default sans-serif typeface at `height`, plain or bold, with an extra kerning
// factor; every text of the editor uses it.
juce::Font themeFont(float height, bool bold = false, float kerning = 0.0f);

// Single-line text (no ellipsis) with a glow: when strength > 0, four faint copies
// 1.5 px around it and two fainter ones 3 px to the sides, then the text itself.
void drawGlowText(juce::Graphics& g, const juce::String& text, juce::Rectangle<float> area,
                  juce::Justification justification, juce::Colour colour, float strength);

// `text` when it fits `width` in `font`, else as much of its start as fits with an
// ellipsis after it: for texts drawn without the framework's own shortening (glowing
// text), so that a long one shows it is cut rather than losing words unseen.
juce::String fitWithEllipsis(const juce::Font& font, const juce::String& text, float width);

// `text` on at most two lines of `width` in `font`: the text's own two lines when it
// has a line break (any further breaks become spaces), else one line when it fits, else
// broken at the last space that lets the first line fit (one line when no space does).
// The second line may still be too wide; it is meant to be drawn shortened.
juce::StringArray splitIntoTwoLines(const juce::Font& font, const juce::String& text, float width);

// Strokes `path` three times (wide and faint, narrower, then the line itself), with
// curved joints and rounded ends. Nothing is drawn for an empty path or clip.
void strokeGlowPath(juce::Graphics& g, const juce::Path& path, juce::Colour colour, float thickness, float strength);

// The three strokes of a glowing line, widest first: their widths and colours.
struct GlowStroke
{
    float width;
    juce::Colour colour;
};
std::array<GlowStroke, 3> glowStrokes(juce::Colour colour, float thickness, float strength);

// Darkens every third pixel row of `area` (rows y with y mod 3 == 2, counted from the
// context's origin) with black at the given opacity, in one fill.
void fillScanlines(juce::Graphics& g, juce::Rectangle<int> area, float opacity);

// The look-and-feel of every component in the editor window: dark violet faces, pill
// buttons, glowing knob arcs and green display-style combo boxes (property "vfd").
// Rotary sliders read the property "bodyAlpha" for the opacity of their dial body.
class VelvaneLook : public juce::LookAndFeel_V4
{
public:
    VelvaneLook();

    void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                              bool highlighted, bool down) override;
    juce::Font getTextButtonFont(juce::TextButton&, int buttonHeight) override;

    void drawComboBox(juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont(juce::ComboBox&) override;
    void positionComboBoxText(juce::ComboBox&, juce::Label&) override;

    void drawPopupMenuSectionHeader(juce::Graphics&, const juce::Rectangle<int>& area,
                                    const juce::String& sectionName) override;
    juce::Font getPopupMenuFont() override;

    void drawRotarySlider(juce::Graphics&, int x, int y, int width, int height, float position,
                          float startAngle, float endAngle, juce::Slider&) override;
    // Bar sliders are value fields: a pill in the buttons' face over the whole slider, so
    // that the value's text always sits inside a visible box, filled from its start up to
    // the value in the slider's track colour. Other linear sliders are the base's.
    void drawLinearSlider(juce::Graphics&, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                          float maxSliderPos, juce::Slider::SliderStyle, juce::Slider&) override;
    juce::Label* createSliderTextBox(juce::Slider&) override;

    // True when the combo box asks to be drawn as a green display.
    static bool isDisplayStyle(const juce::Component& box);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VelvaneLook)
};
