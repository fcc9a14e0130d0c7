#pragma once

#include "dsp/Biquad.h"
#include "dsp/PitchShifter.h"

// Octave-down generator: the input, low-passed twice at 1600 Hz so the shifter works
// on the fundamental, is shifted an octave down, shaped by a tone low-pass and a 38 Hz
// high-pass and mixed with the dry input.
class OctaveDown
{
public:
    // Prepares the shifter (46 ms window, ratio 0.5, 2-sample base delay) and clears
    // every state. Allocates.
    void prepare(double rate);

    // Settings, whenever they change (every sample while a knob glides): octave level
    // 0..1 (reaching the output times 1.7), dry level 0..1 and tone 0..1 (tone low-pass
    // from 300 Hz to 3600 Hz, the one filter a setting moves).
    void setParameters(float octaveLevel, float dryLevel, double tone) noexcept;

    // Clears the shifter and the four filter states.
    void reset() noexcept;

    float process(float x) noexcept
    {
        x = velvane::dsp::finiteOrZero(x);
        const double v = inputLowPass[1].process(inputLowPass[0].process(static_cast<double>(x)));
        const double s = static_cast<double>(shifter.process(static_cast<float>(v)));
        const double w = outputHighPass.process(toneLowPass.process(s));
        return static_cast<float>(w) * level + x * dry;
    }

    const PitchShifter& getShifter() const noexcept { return shifter; }
    // Calls visit(ring) for the shifter's ring.
    template <typename Visit>
    void forEachRing(Visit&& visit) const
    {
        shifter.forEachRing(visit);
    }

private:
    double sampleRate = 48000.0;
    PitchShifter shifter;
    Biquad inputLowPass[2], toneLowPass, outputHighPass;
    float level = 0.5f;
    float dry = 1.0f;
};
