#include "dsp/DspUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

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
} // namespace
