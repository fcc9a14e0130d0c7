#include "dsp/DspUtil.h"
#include "dsp/FiniteGuard.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

namespace
{
using velvane::dsp::sinOfTurns;
using velvane::dsp::tanhOf;

// The fast sine and tanh stand in for the library's in the modulators and saturators:
// they must agree with it far below anything audible, over every argument they meet.
TEST(DspUtil, FastSineAndTanhAgreeWithTheLibrary)
{
    double sineError = 0.0, tanhError = 0.0;
    for (int i = -300000; i <= 300000; ++i)
    {
        const double turns = i * 1.7e-5 + (i % 7) * 1000.0; // whole turns far from 0 as well
        sineError = std::max(sineError, std::abs(sinOfTurns(turns) - std::sin(2.0 * std::numbers::pi * turns)));
        const double x = i * 1e-4;
        tanhError = std::max(tanhError, std::abs(tanhOf(x) - std::tanh(x)));
    }
    EXPECT_LT(sineError, 1e-9); // the library's own reduction of 2 pi x 6000 turns costs ~1e-12
    EXPECT_LT(tanhError, 3e-16);
    EXPECT_EQ(tanhOf(1e6), 1.0);
    EXPECT_EQ(tanhOf(-1e6), -1.0);
}

// A glide lands exactly on its target in single and double precision alike: where a
// step rounds to nothing short of the target (a level of 1 in single precision at a high
// rate stalls some 1e-4 short), and where it comes within the landing distance first. It
// never passes the target on the way, and once there it stays.
template <typename T>
void expectLanding(T from, T to, T a, const char* what)
{
    T value = from;
    long steps = 0;
    while (! std::equal_to<T>()(value, to))
    {
        const T next = velvane::dsp::glideStep(value, to, a);
        ASSERT_LE(std::abs(to - next), std::abs(to - value)) << what;
        ASSERT_GE((to - next) * (to - from), T(0)) << what << ": passes the target";
        value = next;
        ASSERT_LT(++steps, 10'000'000) << what << ": never lands";
    }
    EXPECT_EQ(velvane::dsp::glideStep(value, to, a), to) << what;
    // Far from the target the step is the one-pole's own.
    const T first = velvane::dsp::glideStep(from, to, a);
    EXPECT_EQ(first, from + (to - from) * a) << what;
}

TEST(DspUtil, AGlideLandsExactlyOnItsTarget)
{
    const auto perSample = [](double seconds, double rate) { return velvane::dsp::timeConstantCoefficient(seconds, rate); };
    expectLanding(0.0f, 1.0f, static_cast<float>(perSample(0.015, 48000.0)), "a level rising, 48 kHz");
    expectLanding(1.0f, 0.0f, static_cast<float>(perSample(0.015, 48000.0)), "a level falling, 48 kHz");
    expectLanding(0.05f, 0.8f, static_cast<float>(perSample(0.015, 768000.0)), "a level rising, 768 kHz");
    expectLanding(15.8f, 0.25f, static_cast<float>(perSample(0.03, 768000.0)), "a gain falling, 768 kHz");
    expectLanding(18240.0, 3.0, perSample(0.08, 48000.0), "a delay in samples");
    expectLanding(0.0, 10.0, perSample(0.2, 192000.0), "a room's size");
}

// A level in dB as a gain: -100 dB and below, and every level that is not a finite number,
// give silence, never a gain that carries a NaN or an infinity into the signal.
TEST(DspUtil, ALevelThatIsNoFiniteNumberIsSilence)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct
    {
        float db, gain;
    } cases[] = {
        { 0.0f, 1.0f },   { -20.0f, 0.1f }, { 20.0f, 10.0f }, { -99.0f, std::pow(10.0f, -99.0f / 20.0f) },
        { -100.0f, 0.0f }, { -inf, 0.0f },  { inf, 0.0f },    { nan, 0.0f },
        { -nan, 0.0f },
    };
    for (const auto& c : cases)
    {
        EXPECT_FLOAT_EQ(velvane::dsp::dbToGain(c.db), c.gain) << c.db;
        const double expected = c.gain > 0.0f ? std::pow(10.0, static_cast<double>(c.db) / 20.0) : 0.0;
        EXPECT_DOUBLE_EQ(velvane::dsp::dbToGain(static_cast<double>(c.db)), expected) << c.db;
    }
}

// The range guard reads bit patterns: every kind of float lands on the right side of a
// limit, whatever its sign and wherever it sits among a chunk's samples, and only the
// samples out of range are touched.
TEST(FiniteGuard, EveryKindOfFloatAgainstTheLimit)
{
    using velvane::dsp::kSignalLimit;
    float negativeNan;
    const std::uint32_t negativeNanBits = 0xffc00001u;
    std::memcpy(&negativeNan, &negativeNanBits, sizeof negativeNan);
    const float inf = std::numeric_limits<float>::infinity();
    const struct
    {
        float x;
        bool within;
        float limited; // by finiteWithin(x, 1000)
        bool finite;
    } cases[] = {
        { 0.0f, true, 0.0f, true },
        { -0.0f, true, -0.0f, true },
        { FLT_TRUE_MIN, true, FLT_TRUE_MIN, true }, // subnormal
        { -0.5f, true, -0.5f, true },
        { kSignalLimit, true, 1000.0f, true },
        { -kSignalLimit, true, -1000.0f, true },
        { std::nextafter(kSignalLimit, FLT_MAX), false, 1000.0f, true },
        { -FLT_MAX, false, -1000.0f, true },
        { inf, false, 0.0f, false },
        { -inf, false, 0.0f, false },
        { std::numeric_limits<float>::quiet_NaN(), false, 0.0f, false },
        { negativeNan, false, 0.0f, false },
    };
    for (const auto& c : cases)
        for (int at : { 0, 5, 17 }) // alone, in the vector body and in the scalar tail
        {
            std::vector<float> chunk(18, 0.25f);
            chunk[(size_t) at] = c.x;
            EXPECT_EQ(velvane::dsp::allWithin(chunk.data(), 18, kSignalLimit), c.within) << c.x << " at " << at;
            EXPECT_TRUE(velvane::dsp::allWithin(chunk.data(), at, kSignalLimit)); // the samples before it
            EXPECT_EQ(velvane::dsp::firstBeyond(chunk.data(), 18, kSignalLimit), c.within ? 18 : at) << c.x;

            int resets = 0;
            velvane::dsp::recoverIfOutOfRange(chunk.data(), 18, [&] { ++resets; });
            EXPECT_EQ(resets, c.within ? 0 : 1) << c.x;
            for (size_t i = 0; i < chunk.size(); ++i)
            {
                // A chunk out of range is silenced whole.
                const float expected = ! c.within ? 0.0f : (i != (size_t) at ? 0.25f : c.x);
                EXPECT_EQ(std::memcmp(&chunk[i], &expected, sizeof expected), 0) << c.x << " at " << at << ", " << i;
            }
        }
    for (const auto& c : cases)
    {
        const float y = velvane::dsp::finiteWithin(c.x, 1000.0f);
        EXPECT_EQ(std::memcmp(&y, &c.limited, sizeof y), 0) << c.x;
        EXPECT_EQ(velvane::dsp::isFinite(c.x), c.finite) << c.x;
        EXPECT_EQ(velvane::dsp::isFinite(static_cast<double>(c.x)), c.finite) << c.x;
    }
    EXPECT_TRUE(velvane::dsp::isFinite(DBL_MAX));
    EXPECT_FALSE(velvane::dsp::isFinite(-std::numeric_limits<double>::infinity()));
}
} // namespace
