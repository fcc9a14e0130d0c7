#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cmath>

class VelvaneProcessor;

// The tuner that covers the amp and effect panels while it is open. The view's timer calls
// update() on every tick while the overlay is visible: one pitch detection over the
// processor's tuner ring, steadied by a five-entry median, shown as note, octave, frequency
// and a needle on a +/-50 cent scale. Message thread only.
class TunerOverlay : public juce::Component
{
public:
    explicit TunerOverlay(VelvaneProcessor& processor);

    // One detection and smoothing step, then a repaint.
    void update();

    // The smoothing step for one detected pitch in Hz (0 for none): a pitch strictly
    // between 30 Hz and 1400 Hz is accepted, anything else counts as a miss.
    void acceptPitch(float frequencyHz);

    void paint(juce::Graphics& g) override;

    // Ticks without a pitch after which the waiting state returns.
    static constexpr int missLimit = 20;
    // Deviation in cents inside which the string counts as in tune.
    static constexpr float inTuneCents = 3.0f;

    bool isShowingPitch() const noexcept { return missCount <= missLimit && noteName.isNotEmpty(); }
    bool isInTune() const noexcept { return std::abs(cents) < inTuneCents; }
    float getCents() const noexcept { return cents; }
    float getFrequency() const noexcept { return frequency; }
    const juce::String& getNoteName() const noexcept { return noteName; }
    int getMissCount() const noexcept { return missCount; }

private:
    VelvaneProcessor& processor;
    std::array<float, 5> history {};  // last accepted pitches in Hz, written circularly
    int historyIndex = 0;
    float cents = 0.0f;               // smoothed deviation from the nearest note
    float frequency = 0.0f;           // last shown pitch in Hz
    juce::String noteName;            // note name and octave, such as "A2"
    int missCount = 100;              // ticks since the last accepted pitch

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TunerOverlay)
};
