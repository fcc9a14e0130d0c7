// Every mode and choice, and every switch that picks how a section sounds, changed by a
// host's automation between blocks through the VST3 boundary, on a steady 440 Hz tone at
// -12 dBFS: the output goes over to the new setting without a click. The measure is the output's largest second
// difference within 100 ms after the switch over its largest in 0.5 s of the steady
// sound at either setting.
#include "JuceTestSupport.h"
#include "SwitchClicks.h"
#include "plugin/ParamIDs.h"
#include "tests/nam/model_writer.h"
#include "tests/ui/UiTestSupport.h"
#include "tools/render/PluginHost.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// A host playing at 120 beats a minute from the start, its position moved on by the
// test after every block.
struct PlayingHead : juce::AudioPlayHead
{
    double ppq = 0.0;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm(120.0);
        info.setPpqPosition(ppq);
        info.setIsPlaying(true);
        return info;
    }
};

struct Setting
{
    const juce::String& id;
    float value;
};

struct SwitchRow
{
    std::vector<Setting> settings; // on top of the common ones below
    const juce::String& id;        // switched from `from` to `to` and back
    float from, to;
    // The cabinet choice reaches the convolution through the processor's timer and the
    // convolution's own thread: its switch is watched for a second of audio while the
    // message loop runs between blocks.
    bool throughTimer = false;
    bool capture = false; // the amp plays a capture (a small WaveNet of our own)
};

TEST(SwitchFadesThroughTheHost, NoSwitchClicksOnASteadyTone)
{
    using namespace ParamIDs;
    const std::vector<Setting> common = { { amp, 0.0f }, { gain, 2.0f }, { cabOn, 0.0f }, { gateOn, 0.0f } };
    const std::vector<Setting> reverb = { { reverbOn, 1.0f }, { reverbMix, 50.0f } };
    const std::vector<Setting> mod = { { modOn, 1.0f }, { modMix, 50.0f } };
    const std::vector<Setting> trem = { { tremOn, 1.0f } };
    const std::vector<Setting> tremSynced = { { tremOn, 1.0f }, { tremSync, 1.0f } };
    // A short echo, so that what the switch wrote into its rings comes back within the
    // 100 ms watched.
    const std::vector<Setting> echo = { { delayOn, 1.0f }, { delayTime, 60.0f } };
    const std::vector<Setting> echoSynced = { { delayOn, 1.0f }, { delaySync, 1.0f } };
    const std::vector<Setting> cabinet = { { cabOn, 1.0f } };
    // The sections' on/off switches and the bypass, which have fades of their own, are
    // not among them.
    const std::vector<SwitchRow> rows = {
        { {}, quality, 1, 0 },
        { {}, quality, 0, 2 },
        { {}, quality, 2, 1 },
        { { { bypass, 1.0f } }, quality, 1, 0 },
        { {}, quality, 1, 0, false, true },
        { {}, amp, 0, 3 },
        { {}, amp, 0, 5 },
        { cabinet, cab, 0, 1, true },
        { cabinet, cab, 2, 3, true },
        { cabinet, cab, 1, 2, true },
        { mod, modMode, 0, 1 },
        { trem, tremStereo, 0, 1 },
        { trem, tremShape, 0, 10 },
        { trem, tremSync, 0, 1 },
        { tremSynced, tremDivision, 2, 5 },
        { tremSynced, tremDivision, 0, 6 },
        { echo, delayAnalog, 0, 1 },
        { echo, delayPing, 0, 1 },
        { { { delayOn, 1.0f } }, delaySync, 0, 1 },
        { echoSynced, delayDivision, 4, 7 },
        { reverb, reverbMode, 0, 1 },
        { reverb, reverbMode, 1, 2 },
        { reverb, reverbMode, 2, 0 },
    };

    const juce::TemporaryFile captureFile(".nam");
    const auto captureText = juce::String::fromUTF8(nam_test::wavenet_document(3).text().c_str());
    ASSERT_TRUE(captureFile.getFile().replaceWithText(captureText));

    const int steady = static_cast<int>(1.0 * kRate);
    const int before = static_cast<int>(0.5 * kRate);
    const int window = static_cast<int>(0.1 * kRate);
    for (const auto& row : rows)
    {
        juce::String error;
        auto plugin = velvane::host::loadPlugin(juce::File(VELVANE_VST3_PATH), kRate, kBlock, error);
        ASSERT_NE(plugin, nullptr) << error;
        for (const auto* list : { &common, &row.settings })
            for (const auto& s : *list)
                ASSERT_TRUE(velvane::host::setPlainValue(*plugin, s.id, s.value, error)) << error;
        ASSERT_TRUE(velvane::host::setPlainValue(*plugin, row.id, row.from, error)) << error;
        if (row.capture)
            ASSERT_TRUE(velvane::host::restoreCapture(*plugin, captureFile.getFile(), error)) << error;
        PlayingHead head;
        plugin->setPlayHead(&head);
        ASSERT_TRUE(velvane::host::prepare(*plugin, 2, kRate, kBlock));
        velvane::host::settle(*plugin, 2, kRate, kBlock);

        // Steady at `from`, switch, steady at `to`, switch back, each switch watched.
        const int watched = row.throughTimer ? static_cast<int>(kRate) : window;
        // Switches fall between blocks, as a host's automation does.
        auto blockStart = [](int sample) { return (sample + kBlock - 1) / kBlock * kBlock; };
        const int firstSwitch = blockStart(steady + before);
        const int secondSwitch = blockStart(firstSwitch + watched + steady + before);
        juce::AudioBuffer<float> output(2, secondSwitch + watched);
        velvane::test::SteadySine tone;
        juce::MidiBuffer midi;
        for (int start = 0; start < output.getNumSamples(); start += kBlock)
        {
            if (start == firstSwitch || start == secondSwitch)
                ASSERT_TRUE(velvane::host::setPlainValue(*plugin, row.id, start == firstSwitch ? row.to : row.from,
                                                         error))
                    << error;
            const int n = std::min(kBlock, output.getNumSamples() - start);
            juce::AudioBuffer<float> block(output.getArrayOfWritePointers(), 2, start, n);
            tone.fill(block);
            plugin->processBlock(block, midi);
            head.ppq += n / kRate * 2.0;
            const bool watching = (start >= firstSwitch && start < firstSwitch + watched)
                                  || (start >= secondSwitch && start < secondSwitch + watched);
            if (row.throughTimer && watching)
                velvane::test::pumpMessages(8); // the plug-in's timer runs on this thread
        }
        plugin->releaseResources();

        EXPECT_TRUE(velvane::test::finiteAndNormal(output)) << row.id;
        // Each switch against the steady sound at both settings: a setting may sound
        // rougher than the other (a squarer tremolo, a louder section) without a click.
        const double steadyFrom = velvane::test::largestSecondDifference(output, firstSwitch - before, firstSwitch);
        const double steadyTo = velvane::test::largestSecondDifference(output, secondSwitch - before, secondSwitch);
        const double there = velvane::test::switchRatio(output, firstSwitch, watched, std::max(steadyFrom, steadyTo));
        const double back = velvane::test::switchRatio(output, secondSwitch, watched, std::max(steadyFrom, steadyTo));
        auto name = row.id + " " + juce::String(row.from) + " -> " + juce::String(row.to);
        if (row.capture)
            name << ", capture";
        for (const auto& setting : row.settings)
            name << ", " << setting.id << " " << setting.value;
        // For the record: each ratio, then the same against the steady sound before the
        // switch alone.
        RecordProperty((name + " there").toStdString(),
                       (juce::String(there, 2) + " / "
                        + juce::String(velvane::test::switchRatio(output, firstSwitch, watched, steadyFrom), 2))
                           .toStdString());
        RecordProperty((name + " back").toStdString(),
                       (juce::String(back, 2) + " / "
                        + juce::String(velvane::test::switchRatio(output, secondSwitch, watched, steadyTo), 2))
                           .toStdString());
        EXPECT_LT(there, 2.0) << name;
        EXPECT_LT(back, 2.0) << name << " (back)";
    }
}
} // namespace
