// The bypass's dry signal is delayed by the chain's latency, which a Quality change
// moves: the dry read then crossfades from the old delay to the new one (8 ms, once the
// amp has faded out for the change). Through the VST3 boundary, with the bypass on
// and a steady 440 Hz tone: a second change while that crossfade runs goes on from what
// is heard, and the crossfade sounds the same whatever the host's block size.
#include "ToneThroughHost.h"
#include "plugin/ParamIDs.h"

#include <gtest/gtest.h>

namespace
{
using velvane::test::Player;
using velvane::test::samplesOf;

// A second Quality change 52 ms after the first: while the new factor's model warmed up
// the amp faded out over 50 ms, the latency moved and the dry
// crossfade has run for 2 ms; the amp, on its way back up for a millisecond after its
// warm-up, turns down again and the latency moves again with the crossfade under half
// done.
TEST(BypassCrossfadeThroughTheHost, ASecondQualityChangeGoesOnFromWhatIsHeard)
{
    const velvane::test::Combination at { 48000.0, 64 };
    Player player(at);
    ASSERT_NE(player.plugin, nullptr);
    ASSERT_TRUE(player.set(ParamIDs::bypass, 1.0f));
    ASSERT_TRUE(player.set(ParamIDs::quality, 1.0f));
    const int half = samplesOf(0.5, at.rate);
    const int first = samplesOf(1.0, at.rate) + velvane::test::kOffCycle;
    const int second = first + samplesOf(0.052, at.rate);
    const int total = second + samplesOf(1.0, at.rate);
    const auto output = player.play(total, { player.change(first, ParamIDs::quality, 0.0f),
                                             player.change(second, ParamIDs::quality, 2.0f) });

    velvane::test::Steady steady;
    steady.include(output, first - half, first);
    steady.include(output, total - half, total);
    const auto changes = velvane::test::judge(output, first, second + samplesOf(0.1, at.rate), steady);
    RecordProperty("ratio", juce::String(changes.ratio, 2).toStdString());
    RecordProperty("burst dB", juce::String(changes.burstDb, 1).toStdString());
    EXPECT_TRUE(changes.clean()) << changes.text();
}

// A Quality change that moves the latency (4x to 2x) while bypassed, in host blocks of 512 and of 16,384 (each
// prepared for its block size), early in a long block so that the crossfade runs in a
// chunk far longer than the dry ring's 8,192 samples: the same output.
TEST(BypassCrossfadeThroughTheHost, TheCrossfadeDoesNotDependOnTheBlockSize)
{
    const double rate = 48000.0;
    const int change = 2 * 16384 + velvane::test::kOffCycle;
    const int total = 4 * 16384;
    juce::AudioBuffer<float> outputs[2];
    const int blocks[2] = { 512, 16384 };
    for (int k = 0; k < 2; ++k)
    {
        Player player({ rate, blocks[k] });
        ASSERT_NE(player.plugin, nullptr);
        ASSERT_TRUE(player.set(ParamIDs::bypass, 1.0f));
        ASSERT_TRUE(player.set(ParamIDs::quality, 1.0f));
        outputs[k] = player.play(total, { player.change(change, ParamIDs::quality, 0.0f) });
    }
    const double difference = velvane::test::largestDifference(outputs[0], outputs[1]);
    RecordProperty("largest difference", juce::String(difference).toStdString());
    EXPECT_LE(difference, 1e-6);
}
} // namespace
