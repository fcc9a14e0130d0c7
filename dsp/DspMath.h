#pragma once

// Small helpers shared by the effect blocks.

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace velvane::dsp
{
// The sample rate a block works at: a rate that is not a positive finite number (a
// host that reports none) is taken as 48 kHz, so that nothing divides by zero.
inline double usableSampleRate(double rate) noexcept
{
    return (std::isfinite(rate) && rate > 0.0) ? rate : 48000.0;
}

// Coefficient of a one-pole smoother with time constant T seconds: 1 - e^(-1/(T fs)).
inline double timeConstantCoefficient(double seconds, double fs) noexcept
{
    return 1.0 - std::exp(-1.0 / (seconds * fs));
}

// Coefficient G = g / (1 + g), g = tan(pi f / fs), of a trapezoidal one-pole filter;
// f is limited to 0.45 fs.
inline double trapezoidalOnePoleG(double frequencyHz, double fs) noexcept
{
    const double g = std::tan(3.14159265358979323846 * std::min(frequencyHz, 0.45 * fs) / fs);
    return g / (1.0 + g);
}

// Trapezoidal one-pole low-pass of coefficient g (trapezoidalOnePoleG) and state s.
struct TrapezoidalLowPass
{
    double g = 0.0, s = 0.0;

    double lowPass(double in) noexcept
    {
        const double v = (in - s) * g;
        const double out = v + s;
        s = out + v;
        return out;
    }
};

// The smallest power of two that is at least n (and at least minimum).
inline std::size_t powerOfTwoAtLeast(std::size_t n, std::size_t minimum = 1) noexcept
{
    std::size_t p = 1;
    while (p < n || p < minimum)
        p <<= 1;
    return p;
}

// Linear interpolation in a power-of-two ring (mask = length - 1) at a fractional
// position: any real position is wrapped into the ring, negative ones included, so the
// read never leaves it.
inline double readRing(const float* ring, int mask, double position) noexcept
{
    const double whole = std::floor(position);
    const auto index = static_cast<long long>(whole);
    const double s0 = ring[index & mask];
    const double s1 = ring[(index + 1) & mask];
    return s0 + (s1 - s0) * (position - whole);
}

// sin(2 pi turns) for any finite number of turns, within 1e-11 of the library's sine
// and several times faster: the modulators call it every sample.
inline double sinOfTurns(double turns) noexcept
{
    // Reduce to x in [-0.25, 0.25] turns with the same sine, then an odd Taylor
    // polynomial of 2 pi x up to the 17th power.
    double x = turns - std::floor(turns + 0.5);
    if (x > 0.25)
        x = 0.5 - x;
    else if (x < -0.25)
        x = -0.5 - x;
    const double z = 6.283185307179586 * x;
    const double z2 = z * z;
    double p = -1.0 / 355687428096000.0;       // -1/17!
    p = p * z2 + 1.0 / 1307674368000.0;        // 1/15!
    p = p * z2 - 1.0 / 6227020800.0;           // -1/13!
    p = p * z2 + 1.0 / 39916800.0;             // 1/11!
    p = p * z2 - 1.0 / 362880.0;               // -1/9!
    p = p * z2 + 1.0 / 5040.0;                 // 1/7!
    p = p * z2 - 1.0 / 120.0;                  // -1/5!
    p = p * z2 + 1.0 / 6.0;                    // 1/3!
    return z - z * z2 * p;
}

// A setting in 0..1; anything else (NaN included) is brought into range.
inline float unitRange(float v) noexcept
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}
} // namespace velvane::dsp
