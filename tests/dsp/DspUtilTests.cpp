#include "dsp/DspUtil.h"
#include "dsp/FiniteGuard.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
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
    } cases[] = {
        { 0.0f, true, 0.0f },
        { -0.0f, true, -0.0f },
        { FLT_TRUE_MIN, true, FLT_TRUE_MIN }, // subnormal
        { -0.5f, true, -0.5f },
        { kSignalLimit, true, 1000.0f },
        { -kSignalLimit, true, -1000.0f },
        { std::nextafter(kSignalLimit, FLT_MAX), false, 1000.0f },
        { -FLT_MAX, false, -1000.0f },
        { inf, false, 0.0f },
        { -inf, false, 0.0f },
        { std::numeric_limits<float>::quiet_NaN(), false, 0.0f },
        { negativeNan, false, 0.0f },
    };
    for (const auto& c : cases)
        for (int at : { 0, 5, 17 }) // alone, in the vector body and in the scalar tail
        {
            std::vector<float> chunk(18, 0.25f);
            chunk[(size_t) at] = c.x;
            EXPECT_EQ(velvane::dsp::allWithin(chunk.data(), 18, kSignalLimit), c.within) << c.x << " at " << at;
            EXPECT_TRUE(velvane::dsp::allWithin(chunk.data(), at, kSignalLimit)); // the samples before it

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
    }
}
} // namespace
