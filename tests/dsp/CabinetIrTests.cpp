/*
 * Compares the cabinet code with results obtained another way: direct Fourier sums, closed-form
 * corner values and hand-worked impulses. The built-in responses are checked for level, decay and
 * spectrum, the spectrum against the curve function they should follow. The normaliser works in
 * place and reports success as a bool, so its tests check both the samples and the return value.
 */
#include "dsp/CabinetIr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace
{
using cd = std::complex<double>;

// A plain Fourier sum, so f may be any frequency and not just an FFT bin. Only the first count
// samples are used, and a count beyond the end of h is harmless.
cd spectrumAt(const std::vector<float>& h, double f, double fs, size_t count)
{
    cd acc = 0.0;
    for (size_t i = 0; i < count && i < h.size(); ++i)
        acc += (double) h[i] * std::polar(1.0, -2.0 * std::numbers::pi * f * (double) i / fs);
    return acc;
}

// Mean magnitude of the first 50 ms at 200 Hz x 1.1^k below 4 kHz.
double loudness(const std::vector<float>& h, double fs)
{
    double sum = 0;
    int n = 0;
    // Steps of ten percent space the probes evenly in pitch. The last is 200 x 1.1^31, about 3839
    // Hz; the next would be about 4222 Hz, which leaves 32.
    for (double f = 200; f < 4000; f *= 1.1, ++n)
        sum += std::abs(spectrumAt(h, f, fs, (size_t) (0.05 * fs)));
    EXPECT_EQ(n, 32);
    return sum / n;
}
} // namespace

TEST(CabinetIr, FftMatchesDirectTransformAndInverts)
{
    // A fixed seed gives the same input on each run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> dist(-1, 1);
    std::vector<cd> x(64);
    for (auto& v : x)
        v = cd(dist(rng), dist(rng));
    auto y = x;
    fftInPlace(y, false);
    for (size_t k = 0; k < x.size(); ++k)
    {
        cd direct = 0;
        for (size_t n = 0; n < x.size(); ++n)
            direct += x[n] * std::polar(1.0, -2 * std::numbers::pi * (double) (k * n) / 64.0);
        EXPECT_NEAR(std::abs(y[k] - direct), 0.0, 1e-12);
    }
    // The round trip must return x itself, so the inverse has to include the division by 64.
    fftInPlace(y, true);
    for (size_t n = 0; n < x.size(); ++n)
        EXPECT_NEAR(std::abs(y[n] - x[n]), 0.0, 1e-14);
}

TEST(CabinetIr, AnalogSectionsHaveTheirCornerValues)
{
    // At its corner a low or high pass section has a magnitude equal to its q, while the peak has
    // its full gain, 6 dB or about 1.995.
    EXPECT_NEAR(analogLowPassMagnitude(1000, 1000, 0.7), 0.7, 1e-12);
    EXPECT_NEAR(analogHighPassMagnitude(1000, 1000, 0.8), 0.8, 1e-12);
    EXPECT_NEAR(analogPeakMagnitude(1000, 1000, 1.2, 6), std::pow(10, 6 / 20.0), 1e-12);
    EXPECT_NEAR(analogLowPassMagnitude(1, 1000, 0.7), 1.0, 1e-5);
    EXPECT_NEAR(analogHighPassMagnitude(1e6, 1000, 0.7), 1.0, 1e-5);
    EXPECT_NEAR(analogPeakMagnitude(10, 1000, 1.2, 6), 1.0, 1e-3);
    // Curve 0 at its 2400 Hz peak region is above its level at 1 kHz.
    EXPECT_GT(cabinetCurveMagnitude(0, 2400), cabinetCurveMagnitude(0, 1000));
    // An index past the last curve falls back to curve 3.
    EXPECT_EQ(cabinetCurveMagnitude(7, 500), cabinetCurveMagnitude(3, 500));
}

TEST(CabinetIr, BuiltInResponsesAreLevelledFadedAndMinimumPhase)
{
    const double fs = kCabinetIrSampleRate;
    for (int index = 0; index < 4; ++index)
    {
        SCOPED_TRACE(index);
        const std::vector<float> h = buildCabinetIr(index);
        // Fatal on failure, because fixed positions such as 2040 are read below.
        ASSERT_EQ(h.size(), 2048u);
        double energy = 0, early = 0, peak = 0;
        for (size_t i = 0; i < h.size(); ++i)
        {
            ASSERT_TRUE(std::isfinite(h[i]));
            energy += (double) h[i] * h[i];
            if (i < 96) // 2 ms
                early += (double) h[i] * h[i];
            peak = std::max(peak, (double) std::abs(h[i]));
        }
        EXPECT_NEAR(loudness(h, fs), 1.0, 1e-5);
        // Minimum phase: the energy sits at the very start.
        EXPECT_GT(early / energy, 0.9);
        EXPECT_GT(std::abs(h[0]), 0.0f);
        // Faded to zero at the end.
        EXPECT_LT(std::abs(h.back()), 1e-5 * peak);
        EXPECT_LT(std::abs(h[2040]), 1e-3 * peak);

        // The response follows the cabinet's curve (times the reflection's comb and
        // the overall level).
        auto expected = [&](double f) {
            // The direct sound plus a copy scaled by -0.22 and 52 samples late; index 2 has no
            // such copy.
            const double comb = index == 2 ? 1.0 : std::abs(1.0 - 0.22 * std::polar(1.0, -2 * std::numbers::pi * f * 52 / fs));
            return comb * cabinetCurveMagnitude(index, f);
        };
        // The overall gain is taken from 1 kHz and divided out, so the loop below compares only
        // the shape. Its 0.3 dB tolerance is about 3.5 percent.
        const double level = std::abs(spectrumAt(h, 1000, fs, h.size())) / expected(1000);
        for (double f : {150.0, 400.0, 2500.0, 6000.0, 12000.0})
        {
            const double ratio = std::abs(spectrumAt(h, f, fs, h.size())) / (level * expected(f));
            EXPECT_NEAR(20 * std::log10(ratio), 0.0, 0.3) << f << " Hz";
        }
    }
    // Indices outside 0 to 3, on either side, give the same response as 3.
    EXPECT_EQ(buildCabinetIr(-1), buildCabinetIr(3));
    EXPECT_EQ(buildCabinetIr(4), buildCabinetIr(3));
}

TEST(CabinetIr, OnlyTheClosedFourByTwelveLacksTheReflection)
{
    // A reflection of -0.22 at 52 samples is a comb: relative to the curve, the
    // response is 1.22 between the comb's notches (f = (k + 1/2) x 48000/52) and 0.78
    // at them (f = k x 48000/52).
    const double fs = kCabinetIrSampleRate, spacing = fs / 52;
    for (int index = 0; index < 4; ++index)
    {
        SCOPED_TRACE(index);
        const std::vector<float> h = buildCabinetIr(index);
        // The overall level is still in this value, but it cancels in the ratio of two such values
        // below.
        auto relative = [&](double f) { return std::abs(spectrumAt(h, f, fs, h.size())) / cabinetCurveMagnitude(index, f); };
        for (int k = 1; k <= 4; ++k)
        {
            // The spacing is about 923 Hz, so k = 1 compares about 1385 Hz with 923 Hz. With the
            // reflection the ratio is 1.22 / 0.78, about 1.56; without it, 1.
            const double ratio = relative((k + 0.5) * spacing) / relative(k * spacing);
            if (index == 2)
                EXPECT_NEAR(ratio, 1.0, 0.05);
            else
                EXPECT_NEAR(ratio, 1.22 / 0.78, 0.08);
        }
    }
}

TEST(CabinetIr, NormaliseLevelsTheFirst50msAndScalesEverything)
{
    const double fs = 48000;
    struct Case
    {
        const char* what;
        std::vector<float> in;
        std::vector<float> out;
    };
    std::vector<Case> cases;
    // Silence has zero loudness, yet the call must succeed and leave zeros rather than divide by
    // zero.
    cases.push_back({"silence", std::vector<float>(4800, 0.0f), std::vector<float>(4800, 0.0f)});
    {
        std::vector<float> unit(100, 0.0f);
        // A single impulse has the same magnitude at every frequency, so its loudness is its
        // absolute height: 1 here, which needs no gain.
        unit[0] = 1.0f;
        cases.push_back({"unit impulse", unit, unit});
        std::vector<float> scaled(100, 0.0f), expected(100, 0.0f);
        // Loudness 0.25 calls for a gain of 4. The position changes only the phase, and the sign
        // must survive.
        scaled[3] = -0.25f;
        expected[3] = -1.0f;
        cases.push_back({"scaled impulse", scaled, expected});
    }
    {
        // Only the first 2400 samples (50 ms) are measured; the sample at 60 ms is scaled too.
        std::vector<float> longer(4800, 0.0f), expected(4800, 0.0f);
        // The measured part has loudness 0.5, so the gain is 2. Had the second impulse been
        // measured too, the gain would differ.
        longer[0] = 0.5f;
        longer[2880] = 0.5f;
        expected[0] = 1.0f;
        expected[2880] = 1.0f;
        cases.push_back({"longer than 50 ms", longer, expected});
    }
    {
        // Near-silent first 50 ms: the gain is limited to +24 dB instead of +120 dB.
        std::vector<float> late(4800, 0.0f), expected(4800, 0.0f);
        // Reaching loudness 1 would take a gain of a million; the limit holds it to about 15.85,
        // which also scales the late sample.
        late[0] = 1e-6f;
        late[2880] = 1.0f;
        expected[0] = (float) (1e-6 * kMaxIrNormalisationGain);
        expected[2880] = (float) kMaxIrNormalisationGain;
        cases.push_back({"near-silent start", late, expected});
    }
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<float> v = c.in;
        EXPECT_TRUE(normaliseIrLoudness(v.data(), (int) v.size(), fs));
        // The tolerance is relative for expected values above 1 and absolute below.
        for (size_t i = 0; i < v.size(); ++i)
            ASSERT_NEAR(v[i], c.out[i], 1e-5 * std::max(1.0f, std::abs(c.out[i]))) << i;
    }
    EXPECT_NEAR(kMaxIrNormalisationGain, std::pow(10.0, 24.0 / 20.0), 1e-12);
}

TEST(CabinetIr, NormaliseRefusesNonFiniteDataAndBadArguments)
{
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()})
    {
        std::vector<float> v(6000, 0.0f);
        v[0] = 0.5f;
        v[5000] = bad; // beyond the measured 50 ms
        const std::vector<float> before = v;
        // The whole buffer has to be checked before any scaling, since a refusal must leave the
        // data as it was. Only v[0] is compared because a NaN never equals itself.
        EXPECT_FALSE(normaliseIrLoudness(v.data(), (int) v.size(), 48000));
        EXPECT_EQ(v[0], before[0]);
    }
    std::vector<float> v(100, 0.0f);
    v[0] = 0.5f;
    EXPECT_FALSE(normaliseIrLoudness(v.data(), (int) v.size(), 0.0));
    EXPECT_FALSE(normaliseIrLoudness(v.data(), (int) v.size(), -44100.0));
    EXPECT_FALSE(normaliseIrLoudness(nullptr, 10, 48000));
    EXPECT_FALSE(normaliseIrLoudness(v.data(), -1, 48000));
    // An empty buffer counts as success, unlike a negative length.
    EXPECT_TRUE(normaliseIrLoudness(v.data(), 0, 48000));
    EXPECT_EQ(v[0], 0.5f);

    // Huge but finite samples are never scaled past the float range.
    std::vector<float> huge(4800, 0.0f);
    // The quiet start asks for the full gain limit, but 3e38 x 15.85 overflows a float, whose
    // maximum is about 3.4e38. The gain must therefore also respect the largest sample, here
    // staying below about 1.13.
    huge[0] = 1e-30f;
    huge[4000] = 3e38f;
    EXPECT_TRUE(normaliseIrLoudness(huge.data(), (int) huge.size(), 48000));
    EXPECT_TRUE(std::isfinite(huge[4000]));
}
