#include "SignalTools.h"
#include "dsp/ChorusFlanger.h"

#include <gtest/gtest.h>

using namespace velvane::test;

namespace
{
constexpr double kRate = 48000.0;

// Where each head reads: single impulses, one every `spacing` samples, each found again
// as the largest sample of the wet output (the dry part taken out; with feedback the
// first pass is the strongest). Returns the delay of each impulse per side.
void headDelays(ChorusFlanger& fx, int impulses, int spacing, std::vector<double>& left, std::vector<double>& right)
{
    const float mix = 1.0f;
    std::vector<float> wetLeft(static_cast<size_t>(impulses * spacing)), wetRight(wetLeft.size());
    for (size_t i = 0; i < wetLeft.size(); ++i)
    {
        const float x = i % static_cast<size_t>(spacing) == 0 ? 1.0f : 0.0f;
        float l, r;
        fx.process(x, l, r);
        wetLeft[i] = l - (1.0f - 0.45f * mix) * x;
        wetRight[i] = r - (1.0f - 0.45f * mix) * x;
    }
    auto largest = [spacing](const std::vector<float>& wet, int k) {
        const auto from = wet.begin() + k * spacing;
        const auto at = std::max_element(from, from + spacing, [](float a, float b) { return std::abs(a) < std::abs(b); });
        return static_cast<double>(at - from);
    };
    for (int k = 0; k < impulses; ++k)
    {
        left.push_back(largest(wetLeft, k));
        right.push_back(largest(wetRight, k));
    }
}
} // namespace

// The heads sweep between the base delay and the base delay plus the depth; the right
// head runs half an LFO cycle ahead of the left for the chorus, a quarter for the
// flanger.
TEST(ChorusFlanger, HeadsSweepTheDelayRangeWithTheirPhaseOffset)
{
    struct Case
    {
        int mode;
        double base, depth; // in seconds at depth knob 1
        double offset;      // of the right head, in LFO cycles
    };
    for (const Case c : { Case { ChorusFlanger::chorus, 0.0075, 0.0038, 0.5 },
                          Case { ChorusFlanger::flanger, 0.00035, 0.0045, 0.25 } })
    {
        ChorusFlanger fx;
        fx.prepare(kRate);
        // 1 Hz: 48 impulses a cycle.
        fx.setParameters(c.mode, 1.0, 1.0, 1.0f);
        std::vector<double> left, right;
        headDelays(fx, 96, 1000, left, right);
        const double lo = c.base * kRate, hi = (c.base + c.depth) * kRate;
        const auto [minLeft, maxLeft] = std::minmax_element(left.begin() + 48, left.end());
        EXPECT_NEAR(*minLeft, lo, 0.03 * (hi - lo) + 1.5) << c.mode;
        EXPECT_NEAR(*maxLeft, hi, 0.03 * (hi - lo) + 1.5) << c.mode;
        // The left head reaches `offset` cycles later where the right one is now.
        const int shift = static_cast<int>(c.offset * 48.0);
        for (int k = 48; k + shift < 96; ++k)
            EXPECT_NEAR(right[(size_t) k], left[(size_t) (k + shift)], 0.03 * (hi - lo) + 1.5) << c.mode << " " << k;
    }
}

// The chorus never feeds back: an impulse has died out completely once it has passed
// the longest delay. The flanger recirculates, but its tanh keeps even a loud input
// bounded at the highest feedback.
TEST(ChorusFlanger, ChorusNeverFeedsBackAndFlangerFeedbackStaysBounded)
{
    ChorusFlanger chorus;
    chorus.prepare(kRate);
    chorus.setParameters(ChorusFlanger::chorus, 3.0, 1.0, 1.0f);
    ChorusFlanger flanger;
    flanger.prepare(kRate);
    flanger.setParameters(ChorusFlanger::flanger, 3.0, 1.0, 1.0f);
    EXPECT_FLOAT_EQ(flanger.getFeedback(), 0.75f);
    double chorusTail = 0.0, flangerTail = 0.0;
    for (int i = 0; i < 4800; ++i)
    {
        const float x = i == 480 ? 1.0f : 0.0f; // after the ring's 5 ms fade-in
        float l, r;
        chorus.process(x, l, r);
        if (i >= 1680)
            chorusTail += std::abs(l) + std::abs(r);
        flanger.process(x, l, r);
        if (i >= 1680)
            flangerTail += std::abs(l) + std::abs(r);
    }
    EXPECT_EQ(chorusTail, 0.0);
    EXPECT_GT(flangerTail, 1e-3);

    const auto loud = noise(96000, 4.0f);
    float peak = 0.0f;
    for (float x : loud)
    {
        float l, r;
        flanger.process(x, l, r);
        peak = std::max({ peak, std::abs(l), std::abs(r) });
    }
    // dry (0.55 x 4) plus wet (0.7 x at most input plus the saturated feedback)
    EXPECT_LT(peak, 0.55f * 4.0f + 0.7f * 5.0f);
}
