// Offline renders through the VST3 boundary, as a host's bounce runs them: the same
// state, input and block size give the same output bit for bit, run after run, whatever
// the plug-in's background threads do; and samples from the host that are not numbers
// or are infinite are read as silence, and those past the loudest the chain takes as
// that limit, leaving no other trace in the output.
#include "JuceTestSupport.h"
#include "plugin/ParamIDs.h"
#include "tests/nam/model_writer.h"
#include "tools/render/PluginHost.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

using Setting = std::function<void(juce::AudioPluginInstance&)>;

// A parameter change at a sample of the render, as a host's automation sends it.
struct Change
{
    int sample;
    juce::String id;
    float value;
};

void set(juce::AudioPluginInstance& plugin, const juce::String& id, float value)
{
    juce::String error;
    ASSERT_TRUE(velvane::host::setPlainValue(plugin, id, value, error)) << error;
}

// A fresh instance set up by `setUp`, switched to offline processing, prepared and fed
// `input` in blocks of kBlock, with `changes` made at their samples. No pause anywhere:
// whatever the plug-in hands to other threads must be ready when the blocks need it.
juce::AudioBuffer<float> renderOffline(const Setting& setUp, const juce::AudioBuffer<float>& input,
                                       const std::vector<Change>& changes = {})
{
    juce::String error;
    auto plugin = velvane::host::loadPlugin(juce::File(VELVANE_VST3_PATH), kRate, kBlock, error);
    EXPECT_NE(plugin, nullptr) << error;
    if (plugin == nullptr)
        return {};
    plugin->setNonRealtime(true);
    setUp(*plugin);
    EXPECT_TRUE(velvane::host::prepare(*plugin, 2, kRate, kBlock));

    std::vector<velvane::host::ParameterChange> automation;
    for (const auto& c : changes)
    {
        velvane::host::ParameterChange change { c.sample, velvane::host::findParameter(*plugin, c.id), 0.0f };
        EXPECT_TRUE(velvane::host::normalisedForPlain(*plugin, c.id, c.value, change.normalised, error)) << error;
        automation.push_back(change);
    }
    juce::AudioBuffer<float> audio(input);
    velvane::host::process(*plugin, audio, kBlock, automation);
    plugin->releaseResources();
    return audio;
}

juce::AudioBuffer<float> stereoRiff(double seconds)
{
    const auto riff = velvane::host::makeRiff(kRate, seconds);
    juce::AudioBuffer<float> audio(2, riff.getNumSamples());
    for (int ch = 0; ch < 2; ++ch)
        audio.copyFrom(ch, 0, riff, 0, 0, riff.getNumSamples());
    return audio;
}

// The riff with some samples spoilt, and the same riff with what the plug-in is to read
// in their place.
struct Spoilt
{
    juce::AudioBuffer<float> bad = stereoRiff(3.0);
    juce::AudioBuffer<float> read = bad;

    // `channel` -1: both.
    void spoil(int channel, int sample, float value, float readAs)
    {
        for (int ch = 0; ch < 2; ++ch)
            if (channel < 0 || ch == channel)
            {
                bad.setSample(ch, sample, value);
                read.setSample(ch, sample, readAs);
            }
    }
};

class OfflineRender : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getNonexistentChildFile("velvane-offline-render", "", false);
        ASSERT_TRUE(folder.createDirectory().wasOk());

        auto d = nam_test::wavenet_document(7);
        capture = folder.getChildFile("Amp.nam");
        ASSERT_TRUE(capture.replaceWithText(juce::String::fromUTF8(d.text().c_str())));

        impulse = folder.getChildFile("Room.wav");
        juce::AudioBuffer<float> ir(1, 9600);
        std::mt19937 random(11);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        for (int i = 0; i < ir.getNumSamples(); ++i)
            ir.setSample(0, i, noise(random) * std::exp(-(float) i / 900.0f));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(new juce::FileOutputStream(impulse), 44100.0, 1, 24, {}, 0));
        ASSERT_NE(writer, nullptr);
        writer->writeFromAudioSampleBuffer(ir, 0, ir.getNumSamples());
    }
    void TearDown() override { folder.deleteRecursively(); }

    void restoreCapture(juce::AudioPluginInstance& plugin) const
    {
        juce::String error;
        ASSERT_TRUE(velvane::host::restoreCapture(plugin, capture, error)) << error;
    }
    // Every amp, with every section on: the spoilt riff renders finite, and the same, to
    // the bit, as the riff the plug-in reads.
    void expectReadAs(const Spoilt& riff) const;

    juce::File folder, capture, impulse;
};

// Each state rendered four times, each time by a fresh instance: every render is the
// first one to the bit. The cabinet's response is built by the convolution's own
// thread; offline, the plug-in waits for it at the block where it was handed over (at
// preparation, and where automation changes the cabinet).
TEST_F(OfflineRender, TheSameStateRendersTheSameEveryTime)
{
    const struct
    {
        const char* name;
        Setting setUp;
        std::vector<Change> changes;
    } cases[] = {
        { "preset 13",
          [](juce::AudioPluginInstance& p) {
              juce::String error;
              ASSERT_TRUE(velvane::host::applyFactoryPreset(p, 13, error)) << error;
          },
          {} },
        { "capture with tape and reverb (preset 31)",
          [this](juce::AudioPluginInstance& p) {
              juce::String error;
              ASSERT_TRUE(velvane::host::applyFactoryPreset(p, 31, error)) << error;
              restoreCapture(p);
          },
          {} },
        { "user response, then the cabinet automated",
          [this](juce::AudioPluginInstance& p) {
              juce::String error;
              ASSERT_TRUE(velvane::host::restoreImpulseResponse(p, impulse, error)) << error;
          },
          { { 48 * kBlock, ParamIDs::cab, 1.0f }, { 96 * kBlock, ParamIDs::cab, 4.0f },
            { 97 * kBlock, ParamIDs::cab, 2.0f }, { 150 * kBlock, ParamIDs::cabOn, 0.0f },
            { 160 * kBlock, ParamIDs::cab, 3.0f }, { 170 * kBlock, ParamIDs::cabOn, 1.0f } } },
    };
    const auto riff = stereoRiff(2.0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto first = renderOffline(c.setUp, riff, c.changes);
        EXPECT_GT(velvane::host::peakDb(first), -40.0f);
        for (int run = 1; run < 4; ++run)
            EXPECT_EQ(velvane::test::firstDifference(first, renderOffline(c.setUp, riff, c.changes)), -1) << "run " << run;
    }
}

void OfflineRender::expectReadAs(const Spoilt& riff) const
{
    const char* const sections[] = { "gateOn", "cabOn",    "octOn",   "compOn",   "swellOn", "modOn",
                                     "tremOn", "detuneOn", "delayOn", "reverbOn", "vhsOn" };
    for (int amp = 0; amp <= 6; ++amp)
    {
        const bool withCapture = amp == 6;
        SCOPED_TRACE(withCapture ? juce::String("CAPTURE with a capture") : "amp " + juce::String(amp));
        const Setting setUp = [&](juce::AudioPluginInstance& p) {
            for (const char* id : sections)
                set(p, id, 1.0f);
            set(p, ParamIDs::amp, (float) std::min(amp, 5));
            if (withCapture)
                restoreCapture(p);
        };
        const auto out = renderOffline(setUp, riff.bad);
        EXPECT_TRUE(velvane::test::finiteAndNormal(out));
        EXPECT_EQ(velvane::test::firstDifference(out, renderOffline(setUp, riff.read)), -1);
        EXPECT_GT(velvane::host::peakDb(out), -60.0f);
    }
}

// NaN and infinities on either side and in a run are read as silence.
TEST_F(OfflineRender, NonFiniteInputIsReadAsSilence)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Spoilt riff;
    riff.spoil(-1, 48000, nan, 0.0f);
    riff.spoil(0, 60000, inf, 0.0f);
    riff.spoil(1, 72000, -inf, 0.0f);
    riff.spoil(0, 84000, -inf, 0.0f);
    for (int i = 0; i < 300; ++i)
        riff.spoil(-1, 96000 + i, i % 3 == 0 ? nan : (i % 3 == 1 ? inf : -inf), 0.0f);
    expectReadAs(riff);
}

// Finite samples past the loudest the chain takes, +60 dBFS, up to the top of the float
// range, alone (a glitch) and in runs, are read as that limit: the sections behind it
// never see more. (How each section comes through input at the top of the float range
// itself is held in tests/plugin/section_recovery_test.cpp.)
TEST_F(OfflineRender, InputPastTheLimitIsReadAsTheLimit)
{
    constexpr float limit = 1000.0f;
    Spoilt riff;
    riff.spoil(-1, 48000, 1.0e6f, limit);
    riff.spoil(0, 60000, std::numeric_limits<float>::max(), limit);
    riff.spoil(1, 72000, -3.0e38f, -limit);
    const float run[] = { 3.0e38f, -1.0e30f, 1.0e20f, -3.0e38f, 1.0e38f, -1.0e9f, 1000.5f };
    for (int i = 0; i < 2048; ++i)
        for (int ch = 0; ch < 2; ++ch)
        {
            const float value = run[(i + 3 * ch) % std::size(run)];
            riff.spoil(ch, 96000 + i, value, value > 0.0f ? limit : -limit);
        }
    expectReadAs(riff);
}
} // namespace
