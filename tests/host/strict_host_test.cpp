// What strict hosts and validators do through the VST3 boundary: parameter changes and
// state restores from other threads while audio runs, a new sample rate without
// release; the output must stay finite and normal and processing must not allocate.
#include "AllocationCounter.h"
#include "JuceTestSupport.h"
#include "plugin/ParamIDs.h"
#include "tools/render/PluginHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

namespace
{
using velvane::test::finiteAndNormal;

TEST(StrictHost, ConcurrentChangesWhileAudioRuns)
{
    juce::String error;
    auto plugin = velvane::host::loadPlugin(juce::File(VELVANE_VST3_PATH), 48000.0, 256, error);
    ASSERT_NE(plugin, nullptr) << error;
    ASSERT_TRUE(velvane::host::prepare(*plugin, 2, 48000.0, 256));

    juce::MemoryBlock state;
    ASSERT_TRUE(velvane::host::setPlainValue(*plugin, "amp", 4.0f, error)) << error;
    plugin->getStateInformation(state);

    std::atomic<bool> running { true };
    std::atomic<bool> clean { true };
    std::atomic<size_t> allocations { 0 };
    std::thread audio([&] {
        std::mt19937 random(5);
        std::uniform_real_distribution<float> d(-0.8f, 0.8f);
        // Through the VST3 boundary a host may not exceed the block size it set up (the
        // framework's plug-in wrapper sizes its scratch buffers from it); blocks twice the
        // prepared size are exercised on the processor itself.
        const int blockSize = 256;
        juce::AudioBuffer<float> block(2, blockSize);
        juce::MidiBuffer midi;
        while (running.load())
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    block.setSample(ch, i, d(random));
            velvane::test::ScopedAllocationCheck check;
            plugin->processBlock(block, midi);
            allocations += check.allocations();
            if (!finiteAndNormal(block))
                clean = false;
        }
    });

    // Parameter changes and state restores from this thread while audio runs.
    std::mt19937 random(9);
    for (int k = 0; k < 200; ++k)
    {
        auto* param = plugin->getParameters()[static_cast<int>(random() % 68u)];
        param->setValueNotifyingHost(static_cast<float>(random() % 1001u) / 1000.0f);
        if (k % 40 == 20) // quality changes move the latency while audio runs
        {
            ASSERT_TRUE(velvane::host::setPlainValue(*plugin, "quality", static_cast<float>((k / 40) % 3), error));
        }
        if (k % 50 == 0)
            plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        juce::Thread::sleep(2);
    }
    running = false;
    audio.join();
    EXPECT_TRUE(clean.load());
    EXPECT_EQ(allocations.load(), 0u);

    // A new rate without releasing first.
    plugin->setRateAndBufferSizeDetails(96000.0, 128);
    plugin->prepareToPlay(96000.0, 128);
    juce::AudioBuffer<float> block(2, 256);
    block.clear();
    block.setSample(0, 0, 1.0f);
    juce::MidiBuffer midi;
    for (int k = 0; k < 50; ++k)
        plugin->processBlock(block, midi);
    EXPECT_TRUE(finiteAndNormal(block));
    plugin->releaseResources();
}
} // namespace
