/*
 * Prepares, tunes and clears the delay line that the per-sample process runs on. Settings are
 * turned into sample counts and a phase step per sample at the stored rate, so setParameters has
 * to run again after prepare changes that rate.
 */
#include "dsp/ChorusFlanger.h"

#include <algorithm>

using namespace velvane::dsp;

void ChorusFlanger::prepare(double rate)
{
    sampleRate = usableSampleRate(rate);
    const auto length = nextPowerOfTwo(static_cast<std::size_t>(0.05 * sampleRate));
    ring.allocate(std::max<std::size_t>(length, 2));
    mask = static_cast<int>(ring.size() - 1);
    inputFade.prepare(sampleRate);
    reset();
}

void ChorusFlanger::setParameters(int newMode, double rateHz, double depth, float newMix) noexcept
{
    const double fs = sampleRate;
    const double d = std::isfinite(depth) ? std::clamp(depth, 0.0, 1.0) : 0.0;
    mode = newMode == flanger ? flanger : chorus;
    mix = std::isfinite(newMix) ? std::clamp(newMix, 0.0f, 1.0f) : 0.0f;
    increment = std::isfinite(rateHz) ? std::max(0.0, rateHz) / fs : 0.0;
    double lowPassHz = 0.0;
    if (mode == flanger)
    {
        baseDelay = 0.00035 * fs;
        // The LFO moves the delay between baseDelay and baseDelay + depthSamples, at most 0.35 +
        // 4.5 = 4.85 ms here, well within the ring.
        depthSamples = (0.0042 * d + 0.0003) * fs;
        feedback = static_cast<float>(0.3 * d + 0.45);
        lowPassHz = 16000.0;
    }
    else
    {
        baseDelay = 0.0075 * fs;
        depthSamples = (0.0036 * d + 0.0002) * fs;
        feedback = 0.0f;
        lowPassHz = 8500.0;
    }
    filterLeft.g = filterRight.g = onePoleCoefficient(lowPassHz, fs);
    wetGain = mix * (mode == flanger ? 0.7f : 0.95f);
    dryGain = 1.0f - 0.45f * mix;
}

void ChorusFlanger::reset() noexcept
{
    ring.clear();
    // The cleared ring needs its next write at index 0.
    writeIndex = 0;
    phase = 0.0;
    feedbackState = 0.0f;
    filterLeft.s = filterRight.s = 0.0;
    inputFade.restart();
}
