#include "SignalTools.h"
#include "dsp/Compressor.h"
#include "dsp/VolumeSwell.h"

#include <gtest/gtest.h>

using namespace velvane::test;

namespace
{
constexpr double kRate = 48000.0;

std::vector<float> compress(Compressor& c, std::vector<float> x)
{
    for (auto& v : x)
        v = c.process(v);
    return x;
}
} // namespace

// Steady sines at both ends of the Sustain knob: below the knee only the make-up acts,
// 10 dB more input well above the threshold gives 10/ratio dB more output, and a sine
// 12 dB over the threshold is reduced by the slope times 12 dB.
TEST(Compressor, SustainSetsThresholdRatioAndMakeUp)
{
    const struct
    {
        double sustain, levelDb;
        double threshold, ratio, makeUp;
    } cases[] = {
        { 0.0, 0.0, -16.0, 2.0, 16.0 * 0.55 * 0.5 - 1.5 },            // 2.9 dB
        { 1.0, 0.0, -44.0, 16.0, 44.0 * 0.55 * 0.9375 - 2.8125 },     // 19.875 dB
        { 1.0, -6.5, -44.0, 16.0, 44.0 * 0.55 * 0.9375 - 2.8125 - 6.5 },
    };
    for (const auto& c : cases)
    {
        Compressor comp;
        comp.prepare(kRate);
        comp.setParameters(c.sustain, 0.5, c.levelDb);
        const double slope = 1.0 - 1.0 / c.ratio;
        const int settle = 24000, count = 48000;
        auto gainDb = [&](double peakDb) {
            comp.reset();
            const auto in = sine(1000.0, kRate, count, fromDb(peakDb));
            const auto out = compress(comp, in);
            return toDb(rms(out, settle, count - settle) / rms(in, settle, count - settle));
        };
        // 10 dB under the threshold: the make-up alone, exactly.
        EXPECT_NEAR(gainDb(c.threshold - 10.0), c.makeUp, 1e-3) << c.sustain;
        // Above the knee the output rises by 1/ratio of the input.
        const double at12 = gainDb(c.threshold + 12.0), at22 = gainDb(c.threshold + 22.0);
        EXPECT_NEAR((22.0 + at22) - (12.0 + at12), 10.0 / c.ratio, 0.02) << c.sustain;
        // The envelope of a sine sits a little under its peak, so the reduction is a
        // little under slope x 12 dB.
        EXPECT_NEAR(at12, c.makeUp - slope * 12.0, 0.3 * slope) << c.sustain;
        EXPECT_LE(at12, c.makeUp - slope * 11.5) << c.sustain;
    }
}

// The 8 dB knee: none 4 dB under the threshold, slope x 1 dB at it, and slope x 4 dB at
// 4 dB over it, where the straight line takes over. Measured on a steady level, which
// the envelope follows exactly.
TEST(Compressor, SoftKneeJoinsTheLineFourDbOverTheThreshold)
{
    Compressor comp;
    comp.prepare(kRate);
    comp.setParameters(0.5, 6.0, 0.0);
    const double threshold = -16.0 - 14.0, slope = 1.0 - 1.0 / (14.0 * 0.25 + 2.0);
    for (const auto& [overDb, reductionDb] : { std::pair { -4.0, 0.0 }, { -1.0, slope * 9.0 / 16.0 },
                                              { 0.0, slope }, { 4.0, slope * 4.0 }, { 10.0, slope * 10.0 } })
    {
        comp.reset();
        const float level = fromDb(threshold + overDb + 1e-4);
        for (int i = 0; i < 48000; ++i)
            comp.process(level);
        EXPECT_NEAR(comp.getGainReductionDb(), reductionDb, 1e-3) << overDb;
        EXPECT_NEAR(toDb(comp.process(level) / level), comp.getMakeUpDb() - reductionDb, 1e-3) << overDb;
    }
}

// A compressor that only listened to the first part of a signal (its section off)
// compresses the rest exactly as one that compressed it all along: it comes in with the
// reduction the signal calls for, not at the full make-up gain of an empty detector.
TEST(Compressor, ListeningFollowsTheSignalAsProcessingDoes)
{
    auto in = sine(110.0, kRate, 9600, fromDb(-12.0));
    const auto quiet = sine(110.0, kRate, 4800, fromDb(-40.0));
    in.insert(in.end(), quiet.begin(), quiet.end()); // and the release
    for (const int heardFrom : { 0, 1, 2400, 9600, 12000 })
    {
        Compressor all, listened;
        for (auto* c : { &all, &listened })
        {
            c->prepare(kRate);
            c->setParameters(0.6, 20.0, 0.0);
        }
        for (int i = 0; i < static_cast<int>(in.size()); ++i)
        {
            const float a = all.process(in[(size_t) i]);
            if (i < heardFrom)
            {
                listened.listen(in[(size_t) i]);
                continue;
            }
            ASSERT_EQ(listened.process(in[(size_t) i]), a) << "heard from " << heardFrom << ", sample " << i;
        }
    }
}

namespace
{
// The swell's gain for each sample of a sequence of steady levels: (level, samples).
std::vector<double> swellGains(VolumeSwell& swell, std::initializer_list<std::pair<float, int>> steps)
{
    std::vector<double> gains;
    for (const auto& [level, samples] : steps)
        for (int i = 0; i < samples; ++i)
            gains.push_back(static_cast<double>(swell.process(level)) / level);
    return gains;
}

// Onsets: where the gain turns from rising or steady to falling (by more than rounding).
std::vector<int> onsets(const std::vector<double>& gains)
{
    std::vector<int> at;
    bool falling = false;
    for (size_t i = 1; i < gains.size(); ++i)
    {
        const bool falls = gains[i] < gains[i - 1] - 1e-6;
        if (falls && !falling)
            at.push_back(static_cast<int>(i));
        falling = falls || (falling && gains[i] <= gains[i - 1]);
    }
    return at;
}

constexpr float kQuiet = 1e-4f; // far under the -42 dB sensitivity
} // namespace

// A note's onset mutes it with a 3 ms fade from the gain it had and swells it back over
// the rise time along the squared smoothstep; a rise under 5 ms counts as 5 ms.
TEST(VolumeSwell, OnsetMutesAndSwellsBack)
{
    for (double riseMs : { 450.0, 40.0, 1.0 })
    {
        VolumeSwell swell;
        swell.prepare(kRate);
        swell.setParameters(riseMs, -42.0);
        const auto gains = swellGains(swell, { { kQuiet, 4800 }, { 0.2f, 48000 } });
        const auto at = onsets(gains);
        ASSERT_EQ(at.size(), 1u) << riseMs;
        const int onset = at[0];
        EXPECT_LT(onset, 4800 + 5) << riseMs; // within the envelope's 0.5 ms attack
        // The fade from full gain: the hold decays with a 3 ms time constant at first.
        EXPECT_NEAR(gains[(size_t) onset + 47], std::exp(-48.0 / 144.0), 0.01) << riseMs;
        const double rise = std::max(riseMs, 5.0) * 48.0;
        if (riseMs > 20.0)
        {
            EXPECT_NEAR(gains[(size_t) (onset - 1 + static_cast<int>(rise / 2))], VolumeSwell::curve(0.5f), 0.01)
                << riseMs;
        }
        // Back to full gain once the rise time has passed, not before (the position
        // adds up in single precision, so within 1 %).
        EXPECT_LT(gains[(size_t) (onset + static_cast<int>(rise * 0.99) - 2)], 1.0) << riseMs;
        EXPECT_EQ(gains[(size_t) (onset + static_cast<int>(rise * 1.01) + 2)], 1.0) << riseMs;
    }
}

// A steady note does not re-trigger, not even when its attack was still rising at the
// onset. A pluck 5 times louder 40 ms after an onset falls in the 70 ms lockout and is
// taken as part of that note; after a quieter passage the same pluck is a new note.
TEST(VolumeSwell, RetriggersOnlyOnLouderNotesAfterTheLockout)
{
    VolumeSwell swell;
    swell.prepare(kRate);
    swell.setParameters(40.0, -42.0);
    const auto gains = swellGains(swell, { { kQuiet, 480 },
                                           { 0.1f, 1920 },
                                           { 0.5f, 48000 },
                                           { 0.1f, 9600 },
                                           { 0.5f, 24000 } });
    const auto at = onsets(gains);
    ASSERT_EQ(at.size(), 2u);
    // Each within the envelope's 0.5 ms attack of its pluck.
    EXPECT_NEAR(at[0], 480, 24);
    EXPECT_NEAR(at[1], 480 + 1920 + 48000 + 9600, 24);
}
