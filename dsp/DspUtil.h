#pragma once

// Small pieces shared by the DSP blocks: rate and coefficient helpers, the trapezoidal
// one-pole low-pass, and for the delay-line effects the interpolated read of a
// power-of-two ring and the fade-in of a ring's input.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace velvane::dsp
{
// The rate every block falls back to when a host reports none that is usable.
inline constexpr double kFallbackSampleRate = 48000.0;

// The rate itself when it is a positive finite number, else the fallback rate.
inline double usableSampleRate(double rate) noexcept
{
    return (std::isfinite(rate) && rate > 0.0) ? rate : kFallbackSampleRate;
}

// The one-pole coefficient of time constant `seconds`: 1 - e^(-1/(seconds x rate)).
inline double timeConstantCoefficient(double seconds, double rate) noexcept
{
    return 1.0 - std::exp(-1.0 / (seconds * rate));
}

// G = g/(1 + g), g = tan(pi f/rate), with f limited to 0.45 x rate: the coefficient
// of a trapezoidal one-pole low-pass at f.
inline double onePoleCoefficient(double frequencyHz, double rate) noexcept
{
    const double f = frequencyHz < 0.45 * rate ? frequencyHz : 0.45 * rate;
    const double g = std::tan(std::numbers::pi * f / rate);
    return g / (1.0 + g);
}

// Trapezoidal one-pole low-pass of coefficient g: v = (in - s) g, out = s + v,
// s = out + v.
struct OnePole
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

// A sample that may enter a ring or a filter state: non-finite values become 0, so a
// NaN or infinity in the input never lives on in a feedback path.
inline float finiteOrZero(float x) noexcept { return std::isfinite(x) ? x : 0.0f; }

// The gain of a ring's input after a reset. The ring then starts from silence, and a
// signal that is already playing would enter it as a step, heard as a click when a
// read head reaches it; so the input fades in over 5 ms instead.
class RingInputFade
{
public:
    void prepare(double rate) noexcept { step = static_cast<float>(1.0 / (0.005 * rate)); }
    void restart() noexcept { gain = 0.0f; }
    // The gain for the next sample.
    float next() noexcept
    {
        if (gain < 1.0f)
            gain = gain + step < 1.0f ? gain + step : 1.0f;
        return gain;
    }

private:
    float gain = 1.0f;
    float step = 1.0f / 240.0f;
};

// The smallest power of two that is at least n (and at least 1).
inline std::size_t nextPowerOfTwo(std::size_t n) noexcept
{
    std::size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// Linear interpolation in a ring of power-of-two length at position p, taken modulo
// the length. p must be finite; the index is masked, so no read leaves the ring.
inline float readFractional(const std::vector<float>& ring, double p) noexcept
{
    const auto size = ring.size();
    const std::size_t mask = size - 1;
    const double n = static_cast<double>(size);
    const double a = p - n * std::floor(p / n);
    const double whole = std::floor(a);
    const auto i = static_cast<std::size_t>(static_cast<long long>(whole)) & mask;
    const float x0 = ring[i];
    const float x1 = ring[(i + 1) & mask];
    return x0 + (x1 - x0) * static_cast<float>(a - whole);
}
} // namespace velvane::dsp
