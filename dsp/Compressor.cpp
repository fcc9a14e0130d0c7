/*
 * Turns the settings into the coefficients the per-sample code uses; the attack depends on the
 * stored rate, so setParameters must follow prepare.
 */
#include "dsp/Compressor.h"

#include <algorithm>

using namespace velvane::dsp;

void Compressor::prepare(double rate) noexcept
{
    sampleRate = usableSampleRate(rate);
    release = static_cast<float>(timeConstantCoefficient(0.18, sampleRate));
    reset();
}

void Compressor::setParameters(double sustain, double attackMs, double levelDb) noexcept
{
    const double s = std::isfinite(sustain) ? std::clamp(sustain, 0.0, 1.0) : 0.0;
    const double attackSeconds = std::isfinite(attackMs) ? std::max(attackMs * 0.001, 1e-5) : 1e-5;
    attack = static_cast<float>(timeConstantCoefficient(attackSeconds, sampleRate));
    thresholdDb = static_cast<float>(-16.0 - 28.0 * s);
    ratio = static_cast<float>(14.0 * s * s + 2.0);
    const double compression = 1.0 - 1.0 / ratio;
    slope = static_cast<float>(compression);
    const double level = std::isfinite(levelDb) ? levelDb : 0.0;
    // A sustain of 0.5 gives a threshold of -30 dB, a ratio of 5.5 and a compression of 0.818, so
    // the make-up is 13.5 - 2.45, about 11 dB, plus level.
    makeUpDb = static_cast<float>(-thresholdDb * 0.55 * compression - 3.0 * compression + level);
}
