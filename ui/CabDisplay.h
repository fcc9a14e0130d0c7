#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

class VelvaneProcessor;

namespace velvane
{
// Number of points of the cabinet curve and their frequency: 40 Hz to 16 kHz, log-spaced.
inline constexpr int cabinetCurvePoints = 140;
double cabinetCurveFrequency(int point) noexcept;

// The magnitude response, in dB (-60 at the least), of what the cabinet stage plays: the
// first 80 ms of the impulse response (at its own rate) times the microphone-position EQ
// and the fourth-order low and high cuts (evaluated at 48 kHz), at the curve's frequencies.
void computeCabinetCurve(std::vector<float>& curve, const std::vector<float>& impulseResponse, double rate,
                         float micPosition, float lowCutHz, float highCutHz);
} // namespace velvane

// The small graph in the cabinet section: the response of the impulse response in use with
// the microphone EQ and cuts, on a log axis from 40 Hz to 16 kHz and -30 to +12 dB, with a
// caption naming the user impulse response. The view's timer sets the caption and calls
// update() on every tick; the curve is recomputed only when the cabinet settings change.
// Message thread only.
class CabDisplay : public juce::Component
{
public:
    explicit CabDisplay(VelvaneProcessor& processor);

    // Rebuilds the cabinet key and, when it changed, applies the cabinet, recomputes the
    // curve and repaints.
    void update();

    void paint(juce::Graphics& g) override;

    // Text at the top left, set by the view's timer.
    juce::String caption;

    const std::vector<float>& getCurve() const noexcept { return curve; }
    const juce::String& getCabinetKey() const noexcept { return cabinetKey; }

    // The drawing's axes for a display of width w and height h.
    static float xForFrequency(double frequencyHz, float w) noexcept;
    static float yForDecibels(float dB, float h) noexcept;

    // The frequency axis's labels ("100", "1k", "10k") and where each is drawn in a display
    // of width w and height h: just right of its grid line, or, when its text would run
    // past the display's right edge, just left of it, ending there.
    static constexpr int axisLabelCount = 3;
    static const char* axisLabel(int index) noexcept;
    struct LabelPlace
    {
        juce::Rectangle<float> area;
        juce::Justification justification;
    };
    static LabelPlace axisLabelPlace(int index, float w, float h);
    static juce::Font axisLabelFont();

private:
    juce::String buildCabinetKey() const;
    float raw(const juce::String& parameterId) const;

    VelvaneProcessor& processor;
    std::vector<float> curve;
    juce::String cabinetKey;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(CabDisplay)
};
