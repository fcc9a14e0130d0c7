/*
 * Turns times and settings into the per-sample values that the inline process reads; risePerSample
 * depends on the rate and prepare leaves it alone, so setParameters must run again after a change
 * of rate.
 */
#include "dsp/VolumeSwell.h"

#include <algorithm>

using namespace velvane::dsp;

void VolumeSwell::prepare(double rate) noexcept
{
    sampleRate = usableSampleRate(rate);
    attack = static_cast<float>(timeConstantCoefficient(0.0005, sampleRate));
    release = static_cast<float>(timeConstantCoefficient(0.012, sampleRate));
    baselineRise = static_cast<float>(timeConstantCoefficient(0.25, sampleRate));
    holdDecay = static_cast<float>(timeConstantCoefficient(0.003, sampleRate));
    lockout = static_cast<int>(0.07 * sampleRate);
    reset();
}

void VolumeSwell::setParameters(double riseMs, double sensitivityDb) noexcept
{
    const double rise = std::isfinite(riseMs) ? std::max(riseMs, 5.0) : 5.0;
    // A 100 ms rise at 48 kHz gives 1 / 4800, so position opens fully in 4800 samples.
    risePerSample = static_cast<float>(1.0 / (rise * 0.001 * sampleRate));
    // At threshold 0 only the baseline comparison picks out new notes.
    threshold = (!std::isfinite(sensitivityDb) || sensitivityDb <= -100.0)
                    ? 0.0f
                    : static_cast<float>(std::pow(10.0, sensitivityDb / 20.0));
}

void VolumeSwell::reset() noexcept
{
    envelope = baseline = 0.0f;
    position = 1.0f;
    hold = 0.0f;
    countdown = 0;
}
