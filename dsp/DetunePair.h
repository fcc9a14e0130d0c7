#pragma once

#include "dsp/PitchShifter.h"

// Two pitch shifters that detune the left side up and the right side down by the same
// number of cents, the right one 3.5 ms later, for a wide doubled sound.
class DetunePair
{
public:
    // Sizes both shifters' rings for 100 ms of delay and resets them. Allocates.
    void prepare(double rate);

    // Settings, whenever they change (every sample while a knob glides):
    // detune in cents, delay in ms and mix 0..1.
    void setParameters(double cents, double delayMs, float mix) noexcept;

    // Resets both shifters.
    void reset() noexcept;

    // The detuned mix of each side: 0.8 mix x shifted + (1 - 0.35 mix) x input.
    void process(float left, float right, float& outLeft, float& outRight) noexcept
    {
        const float shiftedLeft = shifterA.process(left);
        const float shiftedRight = shifterB.process(right);
        outLeft = shiftedLeft * wetGain + left * dryGain;
        outRight = shiftedRight * wetGain + right * dryGain;
    }

    const PitchShifter& up() const noexcept { return shifterA; }
    const PitchShifter& down() const noexcept { return shifterB; }
    // Calls visit(ring) for each shifter's ring, the left one's first.
    template <typename Visit>
    void forEachRing(Visit&& visit) const
    {
        shifterA.forEachRing(visit);
        shifterB.forEachRing(visit);
    }

private:
    double sampleRate = 48000.0;
    PitchShifter shifterA, shifterB;
    float mix = 0.5f;
    float wetGain = 0.4f, dryGain = 0.825f;
};
