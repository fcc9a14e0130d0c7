/*
 * Checks the filter designers mostly without running a signal: a record is designed, its response
 * is computed from its coefficients, and the result is compared with a known magnitude. Tests that
 * loop over filter types go through one dispatcher, while the others call a designer directly.
 * Sample processing and the stored state z1 and z2 are covered separately.
 */
#include "dsp/Biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace
{
// Evaluates the transfer function on the unit circle, with z1 standing for one sample of delay.
// The denominator starts at 1, so the coefficients must already be normalised. At 0 Hz z1 is 1 and
// this reduces to (b0 + b1 + b2) / (1 + a1 + a2).
double magnitude(const Biquad& f, double frequencyHz, double fs)
{
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * frequencyHz / fs);
    return std::abs((f.b0 + f.b1 * z1 + f.b2 * z1 * z1) / (1.0 + f.a1 * z1 + f.a2 * z1 * z1));
}

double dbToLinear(double db) { return std::pow(10.0, db / 20.0); }

enum class Kind { peak, highShelf, lowShelf, lowPass, highPass };

// gainDb has no effect for lowPass and highPass, whose designers take no gain.
Biquad design(Kind kind, double fs, double f0, double q, double gainDb)
{
    Biquad b;
    switch (kind)
    {
        case Kind::peak: designPeak(b, fs, f0, q, gainDb); break;
        case Kind::highShelf: designHighShelf(b, fs, f0, q, gainDb); break;
        case Kind::lowShelf: designLowShelf(b, fs, f0, q, gainDb); break;
        case Kind::lowPass: designLowPass(b, fs, f0, q); break;
        case Kind::highPass: designHighPass(b, fs, f0, q); break;
    }
    return b;
}
} // namespace

TEST(Biquad, NewRecordIsIdentity)
{
    Biquad b;
    for (double x : {1.0, -0.5, 0.25, 0.0, 3.0})
        EXPECT_EQ(b.process(x), x);
}

// The defining magnitudes of each design: at DC, at the design frequency and at Nyquist.
TEST(Biquad, DesignsHaveTheirClosedFormMagnitudes)
{
    struct Case
    {
        Kind kind;
        double fs, f0, q, gainDb;
        // Linear magnitudes, not decibels.
        double atDc, atF0, atNyquist;
    };
    const double g = 7.5;
    // A shelf reaches half its decibel gain at f0: 7.5 dB gives 3.75 dB there, a factor of about
    // 1.54, and about 2.37 at the shelf's far end. The low and high pass have a magnitude equal to
    // q at f0.
    const Case cases[] = {
        {Kind::peak, 48000, 1000, 0.7, g, 1.0, dbToLinear(g), 1.0},
        {Kind::peak, 96000, 120, 2.0, -g, 1.0, dbToLinear(-g), 1.0},
        {Kind::highShelf, 48000, 3000, 0.7, g, 1.0, dbToLinear(g / 2), dbToLinear(g)},
        {Kind::highShelf, 192000, 650, 0.6, -g, 1.0, dbToLinear(-g / 2), dbToLinear(-g)},
        {Kind::lowShelf, 48000, 110, 0.7, g, dbToLinear(g), dbToLinear(g / 2), 1.0},
        {Kind::lowShelf, 88200, 500, 1.2, -g, dbToLinear(-g), dbToLinear(-g / 2), 1.0},
        {Kind::lowPass, 48000, 5000, 0.7071, 0, 1.0, 0.7071, 0.0},
        {Kind::lowPass, 384000, 200, 3.0, 0, 1.0, 3.0, 0.0},
        {Kind::highPass, 48000, 100, 0.5412, 0, 0.0, 0.5412, 1.0},
        {Kind::highPass, 176400, 25, 0.7, 0, 0.0, 0.7, 1.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "kind " << (int) c.kind << " fs " << c.fs << " f0 " << c.f0);
        const Biquad b = design(c.kind, c.fs, c.f0, c.q, c.gainDb);
        EXPECT_NEAR(magnitude(b, 0.0, c.fs), c.atDc, 1e-9);
        EXPECT_NEAR(magnitude(b, c.f0, c.fs), c.atF0, 1e-9);
        EXPECT_NEAR(magnitude(b, c.fs / 2, c.fs), c.atNyquist, 1e-9);
    }
}

TEST(Biquad, ProcessRunsTheDesignedFilter)
{
    // A sine at the peak's centre comes out at the peak's gain.
    const double fs = 48000, f0 = 1000;
    Biquad b;
    designPeak(b, fs, f0, 1.0, 6.0);
    double peak = 0.0;
    for (int i = 0; i < 48000; ++i)
    {
        const double y = b.process(std::sin(2.0 * std::numbers::pi * f0 * i / fs));
        // The first half second is skipped so that the start-up transient has died away. At 48
        // samples a cycle the sine's crest falls on a sample, so the largest sample is the true
        // amplitude.
        if (i > 24000)
            peak = std::max(peak, std::abs(y));
    }
    EXPECT_NEAR(peak, dbToLinear(6.0), 1e-3);
}

TEST(Biquad, FrequencyIsClampedToPoint45OfTheRate)
{
    for (Kind kind : {Kind::peak, Kind::highShelf, Kind::lowShelf, Kind::lowPass, Kind::highPass})
    {
        // 0.45 x 48000 is 21600, so both calls must compute from the same frequency and agree
        // exactly.
        const Biquad high = design(kind, 48000, 30000, 0.8, 4);
        const Biquad clamped = design(kind, 48000, 21600, 0.8, 4);
        EXPECT_EQ(high.b0, clamped.b0);
        EXPECT_EQ(high.b1, clamped.b1);
        EXPECT_EQ(high.b2, clamped.b2);
        EXPECT_EQ(high.a1, clamped.a1);
        EXPECT_EQ(high.a2, clamped.a2);
    }
}

TEST(Biquad, ZeroDecibelsIsIdentityAndStateIsKept)
{
    using Design = void (*)(Biquad&, double, double, double, double) noexcept;
    for (Design d : {Design(&designPeak), Design(&designHighShelf), Design(&designLowShelf)})
    {
        Biquad b;
        // Non-zero state shows whether a designer clears it; a redesign must leave the filter's
        // memory alone.
        b.z1 = 0.25;
        b.z2 = -0.5;
        d(b, 48000, 1000, 0.7, 0.0);
        EXPECT_NEAR(b.b0, 1.0, 1e-15);
        // At 0 dB the numerator equals the denominator, so they cancel although b1 and b2 need not
        // be zero.
        EXPECT_NEAR(b.b1, b.a1, 1e-15);
        EXPECT_NEAR(b.b2, b.a2, 1e-15);
        EXPECT_EQ(b.z1, 0.25);
        EXPECT_EQ(b.z2, -0.5);
    }
}

TEST(Biquad, ButterworthPairIsMinus3dBAtItsCorner)
{
    for (double fs : {44100.0, 48000.0, 192000.0})
    {
        Biquad a, b;
        designLowPass(a, fs, 8000, 0.5412);
        designLowPass(b, fs, 8000, 1.3066);
        // Each section's corner magnitude is its q, and 0.5412 x 1.3066 is about 0.7071, or -3.01
        // dB.
        EXPECT_NEAR(magnitude(a, 8000, fs) * magnitude(b, 8000, fs), 0.5412 * 1.3066, 1e-9);
        designHighPass(a, fs, 80, 0.5412);
        designHighPass(b, fs, 80, 1.3066);
        EXPECT_NEAR(20 * std::log10(magnitude(a, 80, fs) * magnitude(b, 80, fs)), -3.01, 0.01);
    }
}

TEST(Biquad, InvalidSampleRateGivesIdentity)
{
    for (double fs : {0.0, -48000.0, std::nan("")})
    {
        Biquad b;
        // Spoiled beforehand, so the designer has to write the identity rather than merely return
        // early.
        b.b0 = 3; b.a1 = 0.5;
        designLowPass(b, fs, 1000, 0.7);
        EXPECT_EQ(b.b0, 1.0);
        EXPECT_EQ(b.a1, 0.0);
        designPeak(b, fs, 1000, 0.7, 6);
        EXPECT_EQ(b.process(0.5), 0.5);
    }
}
