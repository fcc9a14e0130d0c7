#pragma once

// Second-order IIR section in double precision and its five standard designs.

struct Biquad
{
    // Normalised coefficients (a0 divided out). a1 and a2 are subtracted.
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    // Transposed direct form II state.
    double z1 = 0.0, z2 = 0.0;

    double process(double x) noexcept
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }

    void reset() noexcept { z1 = z2 = 0.0; }
};

// Each design writes the five coefficients and leaves the state alone. The frequency
// is limited to 0.45 x sampleRate. A sample rate that is not a positive finite
// number makes the filter the identity instead of dividing by zero.
void designPeak(Biquad& filter, double sampleRate, double frequencyHz, double q, double gainDb) noexcept;
void designHighShelf(Biquad& filter, double sampleRate, double frequencyHz, double q, double gainDb) noexcept;
void designLowShelf(Biquad& filter, double sampleRate, double frequencyHz, double q, double gainDb) noexcept;
void designLowPass(Biquad& filter, double sampleRate, double frequencyHz, double q) noexcept;
void designHighPass(Biquad& filter, double sampleRate, double frequencyHz, double q) noexcept;
