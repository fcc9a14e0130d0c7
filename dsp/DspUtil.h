#pragma once

// Small pieces shared by the DSP blocks: rate and coefficient helpers, the trapezoidal
// one-pole low-pass, glides, and a fast sine and tanh. (The delay-line effects' rings
// and the fade-in of a ring's input are in DelayRing.h.)

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <numbers>

namespace velvane::dsp
{
// The rate every block falls back to when a host reports none that is usable.
inline constexpr double kFallbackSampleRate = 48000.0;

// The rate itself when it is a positive finite number, else the fallback rate.
inline double usableSampleRate(double rate) noexcept
{
    return (std::isfinite(rate) && rate > 0.0) ? rate : kFallbackSampleRate;
}

// A level in dB as a gain factor: 10^(db/20). -100 dB or less is silence, and so is a
// level that is not a finite number (NaN, or either infinity), which no gain may carry on
// into the signal. A finite level past the type's range (above about +770 dB in single
// precision) gives an infinite gain.
template <typename T>
inline T dbToGain(T db) noexcept
{
    return (db > T(-100) && db < std::numeric_limits<T>::infinity()) ? std::pow(T(10), db / T(20)) : T(0);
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

// The smallest power of two that is at least n (and at least 1).
inline std::size_t nextPowerOfTwo(std::size_t n) noexcept
{
    std::size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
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

// tanh(x) within 3e-16 of the exact value, about four times faster than the library's
// tanh: (e^2x - 1)/(e^2x + 1), with x limited to +-20 (where tanh is 1 in double).
inline double tanhOf(double x) noexcept
{
    x = x < -20.0 ? -20.0 : (x > 20.0 ? 20.0 : x);
    const double e = std::exp(2.0 * x);
    return (e - 1.0) / (e + 1.0);
}

// How close a glide comes to its target before it lands on it: far below anything heard
// or seen of any setting that glides (a gain, a mix, a sample of delay, a knob's unit).
inline constexpr double kGlideLanding = 1e-5;

// One step of a one-pole glide from `current` by the fraction `a` of the way to
// `target`. Within kGlideLanding of the target, or once a step rounds to nothing (in
// single precision a glide stalls a little short of its target), it lands on the target
// exactly: a settled glide holds exactly its target, and where a glide ends never
// depends on where it started.
template <typename T>
inline T glideStep(T current, T target, T a) noexcept
{
    const T next = current + (target - current) * a;
    const bool landed = std::abs(target - next) < static_cast<T>(kGlideLanding) || std::equal_to<T>()(next, current);
    return landed ? target : next;
}

// A glide for a setting that moves a read position (a line length, a modulation depth,
// a room's size). A straight ramp changes the position's speed at once where it starts and
// ends and wherever a new setting comes in, which a steady tone hears as a click; this
// glide runs the setting through two one-poles in cascade, so that the speed rises and
// falls smoothly, even when a new setting comes in the middle of a move. Settled, it
// holds the setting exactly. A setting that is not a finite number is ignored.
class SmoothGlide
{
public:
    // Snapped to `value`; each one-pole has the time constant `seconds`.
    void prepare(double rate, double seconds, float value) noexcept
    {
        k = 1.0 - std::exp(-1.0 / (seconds * rate));
        goal = value;
        snap();
    }
    void setTarget(float value) noexcept
    {
        if (std::isfinite(value) && std::not_equal_to<float>()(value, goal))
        {
            goal = value;
            settled = false;
        }
    }
    // Moves one sample on; false, changing nothing, when settled.
    bool step() noexcept
    {
        if (settled)
            return false;
        first = glideStep(first, static_cast<double>(goal), k);
        second = glideStep(second, first, k);
        if (std::equal_to<double>()(second, goal))
            snap();
        return true;
    }
    void snap() noexcept
    {
        first = second = goal;
        settled = true;
    }
    bool moving() const noexcept { return ! settled; }
    float value() const noexcept { return settled ? goal : static_cast<float>(second); }

private:
    double k = 1.0;
    float goal = 0.0f;
    double first = 0.0, second = 0.0;
    bool settled = true;
};

// The S-curve from 0 to 1 over u = 0..1, flat at both ends: u^2 (3 - 2u). The shape of
// every fade and crossfade that starts and ends without a corner.
inline float smoothstep(float u) noexcept { return u * u * (3.0f - 2.0f * u); }

// A setting in 0..1; anything else (NaN included) is brought into range.
inline float unitRange(float v) noexcept
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}
} // namespace velvane::dsp
