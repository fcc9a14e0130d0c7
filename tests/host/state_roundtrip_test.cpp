// A state saved by the render tool, restored through the VST3 boundary into a fresh
// instance, plays exactly what an instance set up the same way in this process plays:
// with built-in amps, a factory preset and a user impulse response, and with a capture
// whose file is deleted before the restore (it comes back from the text in the state).
#include "JuceTestSupport.h"
#include "plugin/ParamIDs.h"
#include "tests/nam/model_writer.h"
#include "tools/render/PluginHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

namespace
{
// Installing a capture remembers its folder in the user's machine-wide settings; this
// program (and the render tool it starts) keeps those in a folder of its own.
const velvane::test::PrivateHome privateHome("velvane-host-tests-home-");

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

std::unique_ptr<juce::AudioPluginInstance> load()
{
    juce::String error;
    auto plugin = velvane::host::loadPlugin(juce::File(VELVANE_VST3_PATH), kRate, kBlock, error);
    EXPECT_NE(plugin, nullptr) << error;
    return plugin;
}

// Prepares, lets the cabinet convolution load its response and fade it in, then plays
// the riff. The response reaches the convolution in the first processed block and is
// prepared on the convolution's background thread, so the wait comes after that block.
juce::AudioBuffer<float> play(juce::AudioPluginInstance& plugin)
{
    EXPECT_TRUE(velvane::host::prepare(plugin, 2, kRate, kBlock));
    velvane::host::settle(plugin, 2, kRate, kBlock);

    const auto riff = velvane::host::makeRiff(kRate, 3.0);
    juce::AudioBuffer<float> audio(2, riff.getNumSamples());
    for (int ch = 0; ch < 2; ++ch)
        audio.copyFrom(ch, 0, riff, 0, 0, riff.getNumSamples());
    velvane::host::process(plugin, audio, kBlock);
    plugin.releaseResources();
    return audio;
}

// `tolerance` 0: bit-exact.
void expectSameOutput(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, float tolerance = 0.0f)
{
    ASSERT_EQ(a.getNumSamples(), b.getNumSamples());
    ASSERT_EQ(a.getNumChannels(), b.getNumChannels());
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            ASSERT_LE(std::abs(a.getSample(ch, i) - b.getSample(ch, i)), tolerance)
                << "channel " << ch << " sample " << i << ": " << a.getSample(ch, i) << " vs " << b.getSample(ch, i);
    EXPECT_GT(velvane::host::peakDb(a), -60.0f); // something was played
}

class StateRoundTrip : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getNonexistentChildFile("velvane-state-roundtrip", "", false);
        ASSERT_TRUE(folder.createDirectory().wasOk());
    }
    void TearDown() override { folder.deleteRecursively(); }

    // Runs the render tool with `args` plus a state file to write; returns that file.
    juce::File renderState(juce::StringArray args)
    {
        const auto state = folder.getChildFile("state.bin");
        args.insert(0, VELVANE_RENDER_PATH);
        args.insert(1, "--plugin");
        args.insert(2, VELVANE_VST3_PATH);
        // The riff's length given, as out.wav, a lone name, is replaced case after case.
        args.addArray({ "--riff", "6", "--state-out", state.getFullPathName(),
                        folder.getChildFile("out.wav").getFullPathName() });
        juce::ChildProcess render;
        EXPECT_TRUE(render.start(args));
        const auto output = render.readAllProcessOutput();
        EXPECT_TRUE(render.waitForProcessToFinish(60000));
        EXPECT_EQ(render.getExitCode(), 0u) << output;
        EXPECT_TRUE(state.existsAsFile()) << output;
        return state;
    }

    std::unique_ptr<juce::AudioPluginInstance> restored(const juce::File& stateFile)
    {
        auto plugin = load();
        juce::MemoryBlock state;
        EXPECT_TRUE(stateFile.loadFileAsData(state));
        plugin->setStateInformation(state.getData(), (int) state.getSize());
        return plugin;
    }

    juce::File writeImpulseResponse()
    {
        auto f = folder.getChildFile("Room.wav");
        juce::AudioBuffer<float> ir(1, 4800);
        std::mt19937 random(5);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        for (int i = 0; i < ir.getNumSamples(); ++i)
            ir.setSample(0, i, noise(random) * std::exp(-(float) i / 500.0f));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(new juce::FileOutputStream(f), kRate, 1, 24, {}, 0));
        EXPECT_NE(writer, nullptr);
        writer->writeFromAudioSampleBuffer(ir, 0, ir.getNumSamples());
        return f;
    }

    juce::File writeCapture()
    {
        auto d = nam_test::wavenet_document(3);
        d.metadata = nam_test::json::object();
        d.metadata["gear_type"] = "Full Rig"; // would switch the cabinet off if loaded by the user
        auto f = folder.getChildFile("Rig.nam");
        EXPECT_TRUE(f.replaceWithText(juce::String::fromUTF8(d.text().c_str())));
        return f;
    }

    juce::File folder;
};

TEST_F(StateRoundTrip, BuiltInAmpsPresetAndImpulseResponse)
{
    const auto ir = writeImpulseResponse();
    struct Case
    {
        int preset;
        bool withIr;
        std::vector<std::pair<const char*, float>> sets;
    };
    for (const auto& c : { Case { 12, false, { { "gain", 7.25f }, { "quality", 0.0f } } },
                           Case { 22, true, { { "bass", 3.5f }, { "reverbMix", 33.0f } } },
                           Case { 17, false, {} } })
    {
        SCOPED_TRACE(c.preset);
        juce::StringArray args { "--preset", juce::String(c.preset) };
        if (c.withIr)
            args.addArray({ "--ir", ir.getFullPathName() });
        for (const auto& [id, value] : c.sets)
            args.addArray({ "--set", juce::String(id) + "=" + juce::String(value) });
        const auto stateFile = renderState(args);

        // The same options, applied in this process through the same hosting helpers.
        auto a = load();
        ASSERT_NE(a, nullptr);
        juce::String error;
        ASSERT_TRUE(velvane::host::applyFactoryPreset(*a, c.preset, error)) << error;
        if (c.withIr)
        {
            ASSERT_TRUE(velvane::host::restoreImpulseResponse(*a, ir, error)) << error;
        }
        for (const auto& [id, value] : c.sets)
            ASSERT_TRUE(velvane::host::setPlainValue(*a, id, value, error)) << error;

        auto b = restored(stateFile);
        ASSERT_NE(b, nullptr);
        for (int i = 0; i < 68; ++i)
            EXPECT_EQ(b->getParameters()[i]->getValue(), a->getParameters()[i]->getValue()) << ParamIDs::all()[i];
        auto xml = velvane::host::getPluginStateXml(*b, error);
        ASSERT_NE(xml, nullptr) << error;
        EXPECT_EQ(xml->getIntAttribute("preset", -1), c.preset);
        EXPECT_EQ(xml->getStringAttribute("irPath"), c.withIr ? ir.getFullPathName() : juce::String());

        // The instance that applies the preset through host parameters receives them after
        // it was prepared, the restored one before, and the framework's convolution swaps
        // in its (identical) response on its own thread: the two agree to rounding, so
        // they are compared to -120 dBFS.
        expectSameOutput(play(*a), play(*b));
    }
}

TEST_F(StateRoundTrip, CaptureComesBackAfterItsFileIsDeleted)
{
    const auto capture = writeCapture();
    const auto stateFile = renderState({ "--capture", capture.getFullPathName() });

    auto a = load();
    ASSERT_NE(a, nullptr);
    juce::String error;
    ASSERT_TRUE(velvane::host::restoreCapture(*a, capture, error)) << error;

    ASSERT_TRUE(capture.deleteFile());
    auto b = restored(stateFile);
    ASSERT_NE(b, nullptr);

    auto xml = velvane::host::getPluginStateXml(*b, error);
    ASSERT_NE(xml, nullptr) << error;
    EXPECT_TRUE(xml->getStringAttribute("namData").isNotEmpty()); // rebuilt from the saved text
    EXPECT_EQ(xml->getStringAttribute("namPath"), capture.getFullPathName());
    EXPECT_EQ(xml->getStringAttribute("namName"), "Rig");
    auto* amp = velvane::host::findParameter(*b, ParamIDs::amp);
    auto* cabOn = velvane::host::findParameter(*b, ParamIDs::cabOn);
    EXPECT_EQ(amp->getCurrentValueAsText(), "CAPTURE");
    EXPECT_EQ(cabOn->getValue(), 1.0f); // restored captures never touch the cabinet switch

    // The capture rebuilt from the state's text plays exactly what the file played.
    expectSameOutput(play(*a), play(*b));
}

TEST_F(StateRoundTrip, RenderToolRefusesWhatItCannotApply)
{
    const auto garbage = folder.getChildFile("Broken.nam");
    ASSERT_TRUE(garbage.replaceWithText("{ not a capture"));
    for (const auto& args : { juce::StringArray { "--preset", "33" }, juce::StringArray { "--preset", "x" },
                              juce::StringArray { "--capture", garbage.getFullPathName() },
                              juce::StringArray { "--capture", folder.getChildFile("None.nam").getFullPathName() },
                              juce::StringArray { "--ir", folder.getChildFile("None.wav").getFullPathName() } })
    {
        juce::StringArray command { VELVANE_RENDER_PATH, "--plugin", VELVANE_VST3_PATH };
        command.addArray(args);
        command.add(folder.getChildFile("out.wav").getFullPathName());
        juce::ChildProcess render;
        ASSERT_TRUE(render.start(command));
        const auto output = render.readAllProcessOutput();
        ASSERT_TRUE(render.waitForProcessToFinish(60000));
        EXPECT_NE(render.getExitCode(), 0u) << args.joinIntoString(" ") << "\n" << output;
    }
}
} // namespace
