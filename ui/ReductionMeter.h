#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The compressor's gain-reduction bar: a short vertical bar that hangs from the top of its
// track and grows downwards, reaching the bottom at 24 dB, labelled "GR". The view's timer
// writes reductionDb and repaints. Message thread only.
class ReductionMeter : public juce::Component
{
public:
    ReductionMeter() = default;

    void paint(juce::Graphics& g) override;

    // The part of the track the bar covers, 0..1, for a reduction in dB.
    static float fillFraction(float reductionDb) noexcept;

    // The compressor's gain reduction in dB (0 or more).
    float reductionDb = 0.0f;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ReductionMeter)
};
