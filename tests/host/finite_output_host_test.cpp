// Through the VST3 boundary, whatever the capture: no sample that is not a finite number
// leaves the plug-in, and a broken capture leaves no trace in the sound once the amp is
// switched to a built-in one. (What the host feeds in is held in offline_render_test.cpp,
// and input at the top of the float range, section by section, in
// tests/plugin/section_recovery_test.cpp.)
#include "HostileCaptures.h"
#include "JuceTestSupport.h"
#include "ToneThroughHost.h"
#include "plugin/ParamIDs.h"
#include "tools/render/PluginHost.h"

#include <gtest/gtest.h>

namespace
{
using velvane::test::Combination;
using velvane::test::Player;

// A capture that loads but whose output is not finite, or far past full scale, is muted
// as soon as it shows that it is broken (one that first goes past the capture limit
// starts again, as a glitch would have it do, and is muted when it goes past it again),
// and nothing of it past the limit reaches the sections after it. Played in CAPTURE and
// then switched to GLASS (a second in, as `velvane-render --at 1.0 amp=0` does), from
// the switch on it sounds to the bit as a capture that gives exact silence: the
// reference that "as if it had never been loaded" can be held to exactly, since every
// section after the capture then has heard the same (a plug-in with no capture at all
// plays the dry input in CAPTURE instead, whose tails the cabinet and the filters carry
// on past the switch).
TEST(FiniteOutputThroughTheHost, BrokenCapturesLeaveNoTrace)
{
    const juce::TemporaryFile silent(".nam");
    ASSERT_TRUE(velvane::test::writeCaptureFile(silent.getFile(), velvane::test::silentCapture()));
    // At 44.1 kHz the capture runs converted from its own 48 kHz.
    const Combination combinations[] = { { 48000.0, 512 }, { 44100.0, 64 } };
    for (const auto& hostile : velvane::test::hostileCaptures())
    {
        const juce::TemporaryFile file(".nam");
        ASSERT_TRUE(velvane::test::writeCaptureFile(file.getFile(), hostile.text));
        for (const auto c : combinations)
        {
            SCOPED_TRACE(juce::String(hostile.name) + ", " + velvane::test::combinationText(c));
            const int switchAt = velvane::test::samplesOf(1.0, c.rate);
            auto render = [&](const juce::File& capture) {
                Player player(c);
                juce::String error;
                EXPECT_TRUE(velvane::host::restoreCapture(*player.plugin, capture, error)) << error;
                // play() holds every sample finite and normal.
                return player.play(2 * switchAt, { player.change(switchAt, ParamIDs::amp, 0.0f) }, { 110.0 });
            };
            auto broken = render(file.getFile());
            auto reference = render(silent.getFile());
            auto fromSwitch = [&](juce::AudioBuffer<float>& audio) {
                return juce::AudioBuffer<float>(audio.getArrayOfWritePointers(), audio.getNumChannels(), switchAt,
                                                audio.getNumSamples() - switchAt);
            };
            EXPECT_EQ(velvane::test::firstDifference(fromSwitch(broken), fromSwitch(reference)), -1);
            EXPECT_GT(velvane::test::peakIn(reference, 0, reference.getNumSamples()), 0.01f);
        }
    }
}
} // namespace
