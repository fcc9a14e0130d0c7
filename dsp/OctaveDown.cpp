/*
 * Tunes and clears the octave-down voice that the header's process runs; after prepare at a new
 * rate, setParameters has to run again, since only it designs the tone low-pass.
 */
#include "dsp/OctaveDown.h"

#include <algorithm>

using namespace velvane::dsp;

void OctaveDown::prepare(double rate)
{
    sampleRate = usableSampleRate(rate);
    shifter.prepare(sampleRate, 60.0, 0.0);
    const double window = std::max(8.0, 0.046 * sampleRate);
    shifter.setWindow(window);
    // A ratio of 1 - 0.5 = 0.5, one octave down: at 48 kHz the window is 2208 samples and a sweep
    // takes 4416.
    shifter.setIncrement(0.5 / window);
    shifter.setBaseDelay(2.0);
    // The filters that no setting moves.
    designLowPass(inputLowPass[0], sampleRate, 1600.0, 0.6);
    designLowPass(inputLowPass[1], sampleRate, 1600.0, 0.6);
    designHighPass(outputHighPass, sampleRate, 38.0, 0.7);
    reset();
}

void OctaveDown::setParameters(float octaveLevel, float dryLevel, double tone) noexcept
{
    level = std::isfinite(octaveLevel) ? octaveLevel * 1.7f : 0.0f;
    dry = std::isfinite(dryLevel) ? dryLevel : 0.0f;
    const double t = std::isfinite(tone) ? std::clamp(tone, 0.0, 1.0) : 0.0;
    // Tone moves the cutoff in equal ratios: 0.5 gives about 1039 Hz.
    designLowPass(toneLowPass, sampleRate, 300.0 * std::pow(12.0, t), 0.7);
}

void OctaveDown::reset() noexcept
{
    shifter.reset();
    inputLowPass[0].reset();
    inputLowPass[1].reset();
    toneLowPass.reset();
    outputHighPass.reset();
}
