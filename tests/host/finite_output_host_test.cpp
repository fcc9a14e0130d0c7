// Through the VST3 boundary, whatever the capture and whatever the host feeds in: no
// sample that is not a finite number leaves the plug-in, and a broken capture leaves no
// trace in the sound once the amp is switched to a built-in one.
#include "HostileCaptures.h"
#include "JuceTestSupport.h"
#include "ToneThroughHost.h"
#include "plugin/ParamIDs.h"
#include "tools/render/PluginHost.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <vector>

namespace
{
using velvane::test::Combination;
using velvane::test::Player;

// A capture that loads but whose output is not finite, or far past full scale, is muted
// within the chunk where that shows, so that nothing of it reaches the sections after
// it. Played in CAPTURE and then switched to GLASS (a second in, as `velvane-render --at
// 1.0 amp=0` does), it sounds to the bit as a capture that gives exact silence: the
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
            auto render = [&](const juce::File& capture) {
                Player player(c);
                juce::String error;
                EXPECT_TRUE(velvane::host::restoreCapture(*player.plugin, capture, error)) << error;
                const int switchAt = velvane::test::samplesOf(1.0, c.rate);
                // play() holds every sample finite and normal.
                return player.play(2 * switchAt, { player.change(switchAt, ParamIDs::amp, 0.0f) }, { 110.0 });
            };
            const auto broken = render(file.getFile());
            const auto reference = render(silent.getFile());
            EXPECT_EQ(velvane::test::firstDifference(broken, reference), -1);
            EXPECT_GT(velvane::test::peakIn(reference, 0, reference.getNumSamples()), 0.01f);
        }
    }
}

// Host input at the top of the float range (finite numbers all), steady, alternating and
// mixed, then a tone: with every parameter at either end of its range together, for each
// amp, and with each parameter at either end of its range in turn on top of every
// section switched on in CAPTURE; without a capture (CAPTURE then plays the input through
// the capture's tone stack) and with one. The output stays finite and normal throughout.
TEST(FiniteOutputThroughTheHost, HugeInputAtEveryKnobExtremeStaysFinite)
{
    constexpr double rate = 48000.0;
    constexpr int block = 256;
    const juce::TemporaryFile captureFile(".nam");
    ASSERT_TRUE(velvane::test::writeCaptureFile(captureFile.getFile(), nam_test::wavenet_document(3).text()));
    const std::function<float(int, int)> bursts[] = {
        [](int, int ch) { return ch == 0 ? 3.0e38f : -3.0e38f; },
        [](int i, int) { return i % 2 == 0 ? FLT_MAX : -FLT_MAX; },
        [](int i, int ch) {
            const float values[] = { 3.0e38f, -1.0e30f, 1.0e20f, -3.0e38f, 0.0f, 1.0e38f, -1.0e9f };
            return values[(i + 3 * ch) % 7];
        },
    };
    for (const bool withCapture : { false, true })
    {
        SCOPED_TRACE(withCapture ? "with a capture" : "without a capture");
        juce::String error;
        auto plugin = velvane::host::loadPlugin(juce::File(VELVANE_VST3_PATH), rate, block, error);
        ASSERT_NE(plugin, nullptr) << error;
        if (withCapture)
        {
            ASSERT_TRUE(velvane::host::restoreCapture(*plugin, captureFile.getFile(), error)) << error;
        }
        const auto& parameters = plugin->getParameters();
        const auto& ids = ParamIDs::all();
        ASSERT_EQ(parameters.size(), ids.size());
        ASSERT_TRUE(velvane::host::setPlainValue(*plugin, ParamIDs::amp, 5.0f, error)) << error;
        std::vector<float> base; // the defaults, every section on, CAPTURE
        for (int k = 0; k < ids.size(); ++k)
            base.push_back(ids[k].endsWith("On") ? 1.0f : parameters[k]->getValue());
        ASSERT_TRUE(velvane::host::prepare(*plugin, 2, rate, block));

        auto play = [&](const juce::String& what) {
            const int burst = 2048, after = 4096;
            juce::AudioBuffer<float> audio(2, burst * static_cast<int>(std::size(bursts)) + after);
            for (size_t b = 0; b < std::size(bursts); ++b)
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < burst; ++i)
                        audio.setSample(ch, static_cast<int>(b) * burst + i, bursts[b](i, ch));
            juce::AudioBuffer<float> tail(audio.getArrayOfWritePointers(), 2, audio.getNumSamples() - after, after);
            velvane::test::SteadySine { 220.0, rate }.fill(tail);
            velvane::host::process(*plugin, audio, block);
            EXPECT_TRUE(velvane::test::finiteAndNormal(audio)) << what;
        };
        for (int amp = 0; amp <= 5; ++amp)
            for (float end : { 0.0f, 1.0f })
            {
                for (auto* p : parameters)
                    velvane::host::setNormalised(*p, end);
                ASSERT_TRUE(velvane::host::setPlainValue(*plugin, ParamIDs::amp, static_cast<float>(amp), error));
                play("amp " + juce::String(amp) + ", every parameter at " + juce::String(end));
            }
        for (int k = 0; k < parameters.size(); ++k)
            for (float end : { 0.0f, 1.0f })
            {
                for (int j = 0; j < parameters.size(); ++j)
                    velvane::host::setNormalised(*parameters[j], j == k ? end : base[(size_t) j]);
                play(ids[k] + " at " + juce::String(end));
            }
    }
}
} // namespace
