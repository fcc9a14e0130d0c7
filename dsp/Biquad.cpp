/*
 * Turns a rate, frequency, Q and, for three of the shapes, a gain in dB into the coefficients of a
 * second-order filter section. The five designs follow one path: check the rate, derive a shared
 * cosine and bandwidth term, build the shape's polynomials, then normalise them. Only coefficients
 * are written, so a running filter can be redesigned without losing its state.
 */
#include "dsp/Biquad.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{
// Output equals input once any leftover state has drained, which takes two samples.
void setIdentity(Biquad& f) noexcept
{
    f.b0 = 1.0;
    f.b1 = f.b2 = f.a1 = f.a2 = 0.0;
}

bool validRate(double sampleRate) noexcept
{
    // The finiteness test is what rejects infinity, which would pass the comparison alone.
    return std::isfinite(sampleRate) && sampleRate > 0.0;
}

// A non-positive or non-finite Q would make alpha infinite or negative (an unstable
// filter); it is raised to a tiny positive value instead.
double safeQ(double q) noexcept
{
    return (std::isfinite(q) && q > 1.0e-6) ? q : 1.0e-6;
}

struct Prewarp
{
    double cosW, alpha;
};

Prewarp prewarp(double sampleRate, double frequencyHz, double q) noexcept
{
    // At 48000 Hz a request for 30000 Hz becomes 21600, so w0 stays at 0.9 pi, short of Nyquist,
    // where the sine and alpha would vanish.
    const double f = std::min(frequencyHz, 0.45 * sampleRate);
    const double w0 = 2.0 * std::numbers::pi * f / sampleRate;
    return {std::cos(w0), std::sin(w0) / (2.0 * safeQ(q))};
}

// Biquad::process assumes a0 = 1, hence the division of the other five by it.
void store(Biquad& f, double b0, double b1, double b2, double a0, double a1, double a2) noexcept
{
    f.b0 = b0 / a0;
    f.b1 = b1 / a0;
    f.b2 = b2 / a0;
    f.a1 = a1 / a0;
    f.a2 = a2 / a0;
}
} // namespace

void designPeak(Biquad& filter, double sampleRate, double frequencyHz, double q, double gainDb) noexcept
{
    if (! validRate(sampleRate)) { setIdentity(filter); return; }
    const auto [c, alpha] = prewarp(sampleRate, frequencyHz, q);
    // A is the square root of the linear gain, because the centre gain is A * A: 6 dB gives A of
    // about 1.41 and a peak of about 2.
    const double A = std::pow(10.0, gainDb / 40.0);
    store(filter, 1.0 + alpha * A, -2.0 * c, 1.0 - alpha * A, 1.0 + alpha / A, -2.0 * c, 1.0 - alpha / A);
}

void designHighShelf(Biquad& filter, double sampleRate, double frequencyHz, double q, double gainDb) noexcept
{
    if (! validRate(sampleRate)) { setIdentity(filter); return; }
    const auto [c, alpha] = prewarp(sampleRate, frequencyHz, q);
    const double A = std::pow(10.0, gainDb / 40.0);
    // Gain runs from 1 at DC to A * A at Nyquist.
    const double s = 2.0 * std::sqrt(A) * alpha;
    store(filter,
          A * ((A + 1.0) + (A - 1.0) * c + s),
          -2.0 * A * ((A - 1.0) + (A + 1.0) * c),
          A * ((A + 1.0) + (A - 1.0) * c - s),
          (A + 1.0) - (A - 1.0) * c + s,
          2.0 * ((A - 1.0) - (A + 1.0) * c),
          (A + 1.0) - (A - 1.0) * c - s);
}

void designLowShelf(Biquad& filter, double sampleRate, double frequencyHz, double q, double gainDb) noexcept
{
    if (! validRate(sampleRate)) { setIdentity(filter); return; }
    const auto [c, alpha] = prewarp(sampleRate, frequencyHz, q);
    const double A = std::pow(10.0, gainDb / 40.0);
    // Mirror of the high shelf: A * A at DC, 1 at Nyquist.
    const double s = 2.0 * std::sqrt(A) * alpha;
    store(filter,
          A * ((A + 1.0) - (A - 1.0) * c + s),
          2.0 * A * ((A - 1.0) - (A + 1.0) * c),
          A * ((A + 1.0) - (A - 1.0) * c - s),
          (A + 1.0) + (A - 1.0) * c + s,
          -2.0 * ((A - 1.0) + (A + 1.0) * c),
          (A + 1.0) + (A - 1.0) * c - s);
}

void designLowPass(Biquad& filter, double sampleRate, double frequencyHz, double q) noexcept
{
    if (! validRate(sampleRate)) { setIdentity(filter); return; }
    const auto [c, alpha] = prewarp(sampleRate, frequencyHz, q);
    // The numerator gives unity gain at DC and a zero at Nyquist.
    store(filter, (1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

void designHighPass(Biquad& filter, double sampleRate, double frequencyHz, double q) noexcept
{
    if (! validRate(sampleRate)) { setIdentity(filter); return; }
    const auto [c, alpha] = prewarp(sampleRate, frequencyHz, q);
    // The numerator sums to zero, so DC is blocked; gain at Nyquist is 1.
    store(filter, (1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}
