/*
 * Loads the built plugin through the host helpers and checks what a host can observe: its
 * description and parameter order, mono and stereo processing, reported latency and saved state.
 * Every test starts from a fresh instance made by load(), so settings never leak between tests.
 * Where a test processes or reads latency, it calls prepare first.
 */
#include "plugin/ParamIDs.h"
#include "tools/render/PluginHost.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

namespace
{
std::unique_ptr<juce::AudioPluginInstance> load(double rate = 48000.0, int block = 256)
{
    juce::String error;
    auto plugin = velvane::host::loadPlugin(juce::File(VELVANE_VST3_PATH), rate, block, error);
    // This records the loader's message but cannot stop the calling test, so each caller asserts
    // on the pointer again before using it.
    EXPECT_NE(plugin, nullptr) << error;
    return plugin;
}

TEST(Vst3, LoadsWithNameAndParameters)
{
    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "Velvane");
    EXPECT_EQ(plugin->getParameters().size(), 68);
    const auto desc = plugin->getPluginDescription();
    EXPECT_EQ(desc.manufacturerName, "Oskendrale Audio");
    EXPECT_EQ(desc.version, "1.0.0");
    EXPECT_TRUE(desc.category.contains("Distortion"));
    // The host sees the parameters in layout order.
    EXPECT_EQ(plugin->getParameters()[0]->getName(64), "Quality");
    EXPECT_EQ(plugin->getParameters()[67]->getName(64), "VHS Mix");
}

TEST(Vst3, MonoAndStereoLayouts)
{
    for (int channels : { 1, 2 })
    {
        auto plugin = load();
        ASSERT_NE(plugin, nullptr);
        ASSERT_TRUE(velvane::host::prepare(*plugin, channels, 48000.0, 256)) << channels;
        EXPECT_EQ(plugin->getTotalNumOutputChannels(), channels);
        // 1000 frames are not a multiple of the 256-frame block: three full blocks leave 232.
        juce::AudioBuffer<float> audio(channels, 1000);
        audio.clear();
        velvane::host::process(*plugin, audio, 256);
        plugin->releaseResources();
    }
}

TEST(Vst3, LatencyOfEachQuality)
{
    int previous = 0;
    for (int q = 0; q < 3; ++q)
    {
        auto plugin = load();
        ASSERT_NE(plugin, nullptr);
        juce::String error;
        // Quality is set before prepare, and the latency is read only after it.
        ASSERT_TRUE(velvane::host::setPlainValue(*plugin, "quality", static_cast<float>(q), error)) << error;
        ASSERT_TRUE(velvane::host::prepare(*plugin, 2, 48000.0, 256));
        const int latency = plugin->getLatencySamples();
        // The second argument is an exponent, so q = 0, 1, 2 gives 2x, 4x and 8x oversampling. The
        // last flag asks JUCE for a whole-sample latency.
        juce::dsp::Oversampling<float> reference(1, static_cast<size_t>(q + 1),
                                                 juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, true);
        reference.initProcessing(256);
        EXPECT_EQ(latency, static_cast<int>(std::lround(reference.getLatencyInSamples()))) << q;
        EXPECT_GE(latency, previous) << q;
        previous = latency;
        plugin->releaseResources();
    }
}

TEST(Vst3, StateRoundTrip)
{
    auto a = load();
    ASSERT_NE(a, nullptr);
    juce::String error;
    ASSERT_TRUE(velvane::host::setPlainValue(*a, "gain", 7.5f, error)) << error;
    ASSERT_TRUE(velvane::host::setPlainValue(*a, "amp", 3.0f, error)) << error;
    ASSERT_TRUE(velvane::host::setPlainValue(*a, "delayTime", 1234.0f, error)) << error;
    ASSERT_TRUE(velvane::host::setPlainValue(*a, "reverbOn", 1.0f, error)) << error;
    juce::MemoryBlock state;
    a->getStateInformation(state);

    auto b = load();
    ASSERT_NE(b, nullptr);
    b->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    // getValue is normalised to 0..1, unlike the plain values set above.
    for (int i = 0; i < 68; ++i)
        EXPECT_FLOAT_EQ(b->getParameters()[i]->getValue(), a->getParameters()[i]->getValue()) << i;
    // The position in ParamIDs::all() serves as the host index, so both must share one order. The
    // plain value 1234 reads as 1.23 s.
    EXPECT_EQ(b->getParameters()[ParamIDs::all().indexOf("delayTime")]->getCurrentValueAsText(), "1.23 s");
}
} // namespace
