/*
 * Turns cents, delay and mix into the windows, increments, base delays and gains that the header's
 * per-sample process uses. prepare comes before setParameters, which counts the window and both
 * delays in samples of the prepared rate.
 */
#include "dsp/DetunePair.h"

#include <algorithm>

using namespace velvane::dsp;

void DetunePair::prepare(double rate)
{
    sampleRate = usableSampleRate(rate);
    // 0.11 s of ring: the longest window (28 ms) plus the longest delay (53.5 ms).
    shifterA.prepare(sampleRate, 100.0, 0.0);
    shifterB.prepare(sampleRate, 100.0, 0.0);
}

void DetunePair::setParameters(double cents, double delayMs, float newMix) noexcept
{
    const double fs = sampleRate;
    const double r = std::exp2((std::isfinite(cents) ? cents : 0.0) / 1200.0);
    const double d = std::isfinite(delayMs) ? std::max(0.0, delayMs) : 0.0;
    const double window = std::max(8.0, 0.028 * fs);
    shifterA.setWindow(window);
    shifterB.setWindow(window);
    // r is the frequency ratio of the detune: 1200 cents give r = 2, so the left increment is -1 /
    // window and the right one 0.5 / window.
    shifterA.setIncrement((1.0 - r) / window);
    shifterB.setIncrement((1.0 - 1.0 / r) / window);
    shifterA.setBaseDelay(d * 0.001 * fs + 2.0);
    shifterB.setBaseDelay((d + 3.5) * 0.001 * fs + 2.0);
    mix = std::isfinite(newMix) ? std::clamp(newMix, 0.0f, 1.0f) : 0.0f;
    wetGain = 0.8f * mix;
    dryGain = 1.0f - 0.35f * mix;
}

void DetunePair::reset() noexcept
{
    shifterA.reset();
    shifterB.reset();
}
