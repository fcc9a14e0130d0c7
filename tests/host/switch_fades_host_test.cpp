// Every mode and choice, and every switch that picks how a section sounds, changed by a
// host's automation between blocks through the VST3 boundary, on a steady tone at -12 dBFS
// (440 Hz, and low notes too where the amp model starts again from silence: the switches
// of voicing, oversampling and out of a capture): the output goes over to the new setting
// without a click. The measure is the output's largest second difference
// within 100 ms after the switch over its largest in 0.5 s of the steady sound at either
// setting.
#include "JuceTestSupport.h"
#include "SwitchClicks.h"
#include "plugin/ParamIDs.h"
#include "tests/nam/model_writer.h"
#include "tests/ui/UiTestSupport.h"
#include "tools/render/PluginHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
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
    const juce::File* capture = nullptr; // a capture the plug-in holds, when given
    double frequency = 440.0;            // of the steady tone
    int block = kBlock;                  // the host's block size
};

// The largest switch ratio of the row's two switches, there and back, each against the
// steady sound at both settings (a setting may sound rougher than the other, a squarer
// tremolo, a louder section, without a click). Records both.
struct SwitchFigures
{
    double there = 0.0, back = 0.0;
};

SwitchFigures playSwitch(const std::vector<Setting>& common, const SwitchRow& row, const juce::String& name)
{
    juce::String error;
    auto plugin = velvane::host::loadPlugin(juce::File(VELVANE_VST3_PATH), kRate, row.block, error);
    EXPECT_NE(plugin, nullptr) << error;
    if (plugin == nullptr)
        return { HUGE_VAL, HUGE_VAL };
    for (const auto* list : { &common, &row.settings })
        for (const auto& s : *list)
            EXPECT_TRUE(velvane::host::setPlainValue(*plugin, s.id, s.value, error)) << error;
    EXPECT_TRUE(velvane::host::setPlainValue(*plugin, row.id, row.from, error)) << error;
    if (row.capture != nullptr)
    {
        EXPECT_TRUE(velvane::host::restoreCapture(*plugin, *row.capture, error)) << error;
    }
    PlayingHead head;
    plugin->setPlayHead(&head);
    EXPECT_TRUE(velvane::host::prepare(*plugin, 2, kRate, row.block));
    velvane::host::settle(*plugin, 2, kRate, row.block);

    // Steady at `from`, switch, steady at `to`, switch back, each switch watched.
    const int steady = static_cast<int>(1.0 * kRate);
    const int before = static_cast<int>(0.5 * kRate);
    const int watched = row.throughTimer ? static_cast<int>(kRate) : static_cast<int>(0.1 * kRate);
    // Switches fall between blocks, as a host's automation does.
    auto blockStart = [&](int sample) { return (sample + row.block - 1) / row.block * row.block; };
    const int firstSwitch = blockStart(steady + before);
    const int secondSwitch = blockStart(firstSwitch + watched + steady + before);
    juce::AudioBuffer<float> output(2, secondSwitch + watched);
    velvane::test::SteadySine tone;
    tone.frequency = row.frequency;
    juce::MidiBuffer midi;
    for (int start = 0; start < output.getNumSamples(); start += row.block)
    {
        if (start == firstSwitch || start == secondSwitch)
        {
            EXPECT_TRUE(velvane::host::setPlainValue(*plugin, row.id, start == firstSwitch ? row.to : row.from, error))
                << error;
        }
        const int n = std::min(row.block, output.getNumSamples() - start);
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

    EXPECT_TRUE(velvane::test::finiteAndNormal(output)) << name;
    const double steadyFrom = velvane::test::largestSecondDifference(output, firstSwitch - before, firstSwitch);
    const double steadyTo = velvane::test::largestSecondDifference(output, secondSwitch - before, secondSwitch);
    SwitchFigures f;
    f.there = velvane::test::switchRatio(output, firstSwitch, watched, std::max(steadyFrom, steadyTo));
    f.back = velvane::test::switchRatio(output, secondSwitch, watched, std::max(steadyFrom, steadyTo));
    // For the record: each ratio, then the same against the steady sound before the
    // switch alone.
    ::testing::Test::RecordProperty(
        (name + " there").toStdString(),
        (juce::String(f.there, 2) + " / "
         + juce::String(velvane::test::switchRatio(output, firstSwitch, watched, steadyFrom), 2))
            .toStdString());
    ::testing::Test::RecordProperty(
        (name + " back").toStdString(),
        (juce::String(f.back, 2) + " / "
         + juce::String(velvane::test::switchRatio(output, secondSwitch, watched, steadyTo), 2))
            .toStdString());
    return f;
}

// A capture of our own (a small WaveNet) in a file.
struct SmallCapture
{
    juce::TemporaryFile file { ".nam" };
    SmallCapture()
    {
        const auto text = juce::String::fromUTF8(nam_test::wavenet_document(3).text().c_str());
        EXPECT_TRUE(file.getFile().replaceWithText(text));
    }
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
    const SmallCapture capture;
    const juce::File* withCapture = &capture.file.getFile();
    // A capture whose model hears far back (the fixed-shape WaveNet fixture).
    const juce::File longCapture = juce::File(VELVANE_CAPTURE_FIXTURES).getChildFile("wavenet_a2.nam");
    // The sections' on/off switches and the bypass, which have fades of their own, are
    // not among them.
    const std::vector<SwitchRow> rows = {
        { {}, quality, 1, 0 },
        { {}, quality, 0, 2 },
        { {}, quality, 2, 1 },
        { { { bypass, 1.0f } }, quality, 1, 0 },
        { {}, quality, 1, 0, false, withCapture },
        // Playing a capture, on a low note: the capture's model hears neither the new
        // oversampler's start nor the jump in its latency.
        { { { amp, 5.0f } }, quality, 1, 0, false, &longCapture, 110.0 },
        { { { amp, 5.0f } }, quality, 0, 2, false, &longCapture, 82.0 },
        // The amp model starts again from silence on a low note: the new oversamplers and
        // GLASS at 110 Hz, CHROME (whose input compressor starts from silence) on the
        // low E string.
        { {}, quality, 1, 0, false, nullptr, 110.0 },
        { { { amp, 2.0f } }, quality, 1, 0, false, nullptr, 82.0 },
        { {}, amp, 0, 3 },
        { {}, amp, 0, 2, false, nullptr, 82.0 },
        { {}, amp, 3, 2, false, nullptr, 82.0 },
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

    for (const auto& row : rows)
    {
        auto name = row.id + " " + juce::String(row.from) + " -> " + juce::String(row.to);
        if (! juce::exactlyEqual(row.frequency, 440.0))
            name << ", " << juce::String(row.frequency, 0) << " Hz";
        if (row.capture != nullptr)
            name << ", capture";
        for (const auto& setting : row.settings)
            name << ", " << setting.id << " " << setting.value;
        const auto f = playSwitch(common, row, name);
        EXPECT_LT(f.there, 2.0) << name;
        EXPECT_LT(f.back, 2.0) << name << " (back)";
    }
}

// Leaving a capture for a built-in amp and coming back: the amp starts from silence,
// not from what it held when it last played, warms up unheard and comes in under the
// crossfade. Both of our fixture captures (a fixed-shape WaveNet and a Linear one), the
// low E string, a low and a middle tone, a host block of one sample and of 512.
TEST(SwitchFadesThroughTheHost, CaptureToABuiltInAmpAndBackDoesNotClick)
{
    using namespace ParamIDs;
    const std::vector<Setting> common = { { gain, 2.0f }, { cabOn, 0.0f }, { gateOn, 0.0f } };
    const juce::File fixtures(VELVANE_CAPTURE_FIXTURES);
    const juce::File captures[] = { fixtures.getChildFile("wavenet_a2.nam"), fixtures.getChildFile("linear_direct.nam") };
    for (const auto& file : captures)
        ASSERT_TRUE(file.existsAsFile()) << file.getFullPathName();
    std::printf("%-20s %-8s %-7s %-6s %-12s %s\n", "capture", "tone", "block", "amp", "to the amp", "back");
    for (const auto& file : captures)
        for (const double frequency : { 82.0, 110.0, 440.0 })
            for (const int block : { 1, 512 })
                for (const int builtIn : { 0, 1, 2 }) // GLASS, PRISM, CHROME
                {
                    const SwitchRow row { {}, amp, 5.0f, static_cast<float>(builtIn), false, &file, frequency, block };
                    const auto name = file.getFileName() + ", " + juce::String(frequency, 0) + " Hz, block "
                                      + juce::String(block) + ", amp " + juce::String(builtIn);
                    const auto f = playSwitch(common, row, name);
                    std::printf("%-20s %-8s %-7d %-6d %-12.2f %.2f\n", file.getFileName().toRawUTF8(),
                                (juce::String(frequency, 0) + " Hz").toRawUTF8(), block, builtIn, f.there, f.back);
                    std::fflush(stdout);
                    EXPECT_LT(f.there, 2.0) << name << ": CAPTURE to the amp";
                    EXPECT_LT(f.back, 2.0) << name << ": the amp to CAPTURE";
                }
}
} // namespace
