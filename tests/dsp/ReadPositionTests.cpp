// The two ways a read position moves without a click: a crossfade from what is heard to
// the new position (MovingTap), and a glide whose speed rises and falls smoothly
// (SmoothGlide).
#include "dsp/DspUtil.h"
#include "dsp/MovingTap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using velvane::dsp::MovingTap;
using velvane::dsp::SmoothGlide;

// A tap over a ring that holds x[t] = t reads t - (the delay it hears), so the delay it
// hears is t minus what it reads. Each row moves the tap at given samples; the heard
// delay must change by at most `bound` a sample (a jump, or a move dropped in the middle,
// shows far above it), the weights must add up to 1 (a ring of ones reads 1), and the
// tap ends settled on the last position, read with a weight of exactly 1.
TEST(MovingTap, MovesWithoutAJumpAndSettles)
{
    constexpr int kFade = 100;
    struct Row
    {
        const char* what;
        std::vector<std::pair<int, int>> moves; // (sample, delay)
        double bound;
    };
    std::vector<Row> rows = {
        { "one move", { { 10, 50 } }, 50 * 1.5 / kFade + 1e-3 },
        { "a move halfway through another", { { 10, 50 }, { 60, 20 } }, 50 * 1.5 / kFade + 1e-3 },
        { "there and straight back", { { 10, 50 }, { 20, 0 } }, 50 * 1.5 / kFade + 1e-3 },
        { "two moves in one sample", { { 10, 50 }, { 10, 60 } }, 60 * 1.5 / kFade + 1e-3 },
    };
    // Small steps far faster than the fade: positions fold into their nearest ones, each
    // fold a fraction of one step.
    Row fast { "a step of 5 every 12 samples", {}, 5.0 };
    for (int k = 1; k <= 30; ++k)
        fast.moves.push_back({ 12 * k, 5 * k });
    rows.push_back(fast);

    for (const auto& row : rows)
    {
        MovingTap tap, ones;
        tap.prepare(kFade, 0);
        ones.prepare(kFade, 0);
        size_t next = 0;
        double heardBefore = 0.0, largestChange = 0.0, worstSum = 0.0;
        const int end = row.moves.back().first + 3 * kFade;
        for (int t = 0; t < end; ++t)
        {
            for (; next < row.moves.size() && row.moves[next].first == t; ++next)
            {
                tap.moveTo(row.moves[next].second);
                ones.moveTo(row.moves[next].second);
            }
            const double heard = t - static_cast<double>(tap.read([t](int delay) { return static_cast<float>(t - delay); }));
            worstSum = std::max(worstSum, std::abs(ones.read([](int) { return 1.0f; }) - 1.0));
            if (t > 0)
                largestChange = std::max(largestChange, std::abs(heard - heardBefore));
            heardBefore = heard;
        }
        EXPECT_LE(largestChange, row.bound) << row.what;
        EXPECT_LT(worstSum, 1e-5) << row.what;
        EXPECT_FALSE(tap.moving()) << row.what;
        EXPECT_EQ(tap.read([](int delay) { return delay == 0 ? 0.0f : 0.1f * static_cast<float>(delay); }),
                  0.1f * static_cast<float>(row.moves.back().second))
            << row.what;
    }
}

// The glide's speed never jumps: where it starts, where a new setting comes in the middle
// of a move, and where it lands, which it does exactly, and then stands still. A setting
// that is not a number is ignored.
TEST(SmoothGlide, SpeedChangesSmoothlyAndItLandsExactly)
{
    constexpr double kRate = 48000.0, kSeconds = 0.02;
    SmoothGlide glide;
    glide.prepare(kRate, kSeconds, 0.0f);
    EXPECT_FALSE(glide.step());
    glide.setTarget(std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE(glide.moving());

    glide.setTarget(50.0f);
    // The speed changes by at most k^2 x the distance a sample (k the one-poles'
    // coefficient), far below the first step of a straight ramp of the same time.
    const double k = 1.0 - std::exp(-1.0 / (kSeconds * kRate));
    double before = 0.0, speed = 0.0, largestSpeedChange = 0.0;
    int samples = 0;
    while (glide.step())
    {
        if (++samples == 1000)
            glide.setTarget(10.0f); // turns back in the middle of the move
        const double now = glide.value();
        largestSpeedChange = std::max(largestSpeedChange, std::abs((now - before) - speed));
        speed = now - before;
        before = now;
        ASSERT_LT(samples, 48000) << "never settles";
    }
    EXPECT_LE(largestSpeedChange, k * k * 50.0 * 1.01);
    EXPECT_EQ(glide.value(), 10.0f);
    EXPECT_FALSE(glide.moving());
    EXPECT_FALSE(glide.step());
}
