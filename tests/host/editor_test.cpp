// The editor through the VST3 boundary, as a host shows it: opened, resized, closed and
// reopened while audio runs and parameters change from another thread; closed with the
// tuner open, after which the output must not stay muted.
#include "JuceTestSupport.h"
#include "VirtualDisplay.h"
#include "tools/render/PluginHost.h"

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

namespace
{
// Runs this process's message loop (which also serves the plug-in's events through
// the host's run loop) for about `milliseconds`, then what is pending. The framework's
// hosting side posts callbacks that refer to the host window's embedding of the plug-in
// view, so everything pending is run before a host window goes.
void pumpMessages(int milliseconds)
{
    velvane::host::runMessagesUntil([] { return false; }, milliseconds);
    velvane::host::runPendingMessages();
}

// A left click at (x, y) of the host window's client area.
bool clickAt(juce::Component& hostWindow, int x, int y)
{
    auto* peer = hostWindow.getPeer();
    if (peer == nullptr)
        return false;
    for (bool release : { false, true })
    {
        if (!velvane::test::sendButtonEvent(peer->getNativeHandle(), x, y, release))
            return false;
        pumpMessages(60);
    }
    return true;
}

// The names in the plug-in's program lists, read as a validator does (through the
// VST3 unit interface of its component).
juce::StringArray programNames(juce::AudioPluginInstance& plugin)
{
    struct Reader : juce::ExtensionsVisitor
    {
        juce::StringArray names;
        void visitVST3Client(const VST3Client& client) override
        {
            Steinberg::Vst::IUnitInfo* units = nullptr;
            auto* component = client.getIComponentPtr();
            if (component == nullptr
                || component->queryInterface(Steinberg::Vst::IUnitInfo_iid, reinterpret_cast<void**>(&units))
                       != Steinberg::kResultOk
                || units == nullptr)
                return;
            for (Steinberg::int32 list = 0; list < units->getProgramListCount(); ++list)
            {
                Steinberg::Vst::ProgramListInfo info {};
                if (units->getProgramListInfo(list, info) != Steinberg::kResultOk)
                    continue;
                for (Steinberg::int32 k = 0; k < info.programCount; ++k)
                {
                    Steinberg::Vst::String128 name {};
                    if (units->getProgramName(info.id, k, name) == Steinberg::kResultOk)
                        names.add(juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(name))));
                }
            }
            units->release();
        }
    } reader;
    plugin.getExtensions(reader);
    return reader.names;
}

// Output RMS of a second of a 220 Hz tone at -12 dBFS, processed on this thread.
float outputRms(juce::AudioPluginInstance& plugin)
{
    juce::AudioBuffer<float> block(2, 256);
    juce::MidiBuffer midi;
    double sum = 0.0;
    long count = 0;
    double phase = 0.0;
    for (int b = 0; b < 48000 / 256; ++b)
    {
        for (int i = 0; i < 256; ++i)
        {
            const float v = 0.25f * static_cast<float>(std::sin(phase));
            phase += juce::MathConstants<double>::twoPi * 220.0 / 48000.0;
            block.setSample(0, i, v);
            block.setSample(1, i, v);
        }
        plugin.processBlock(block, midi);
        if (b >= 48000 / 256 / 2) // the second half, after fades have settled
            for (int i = 0; i < 256; ++i, ++count)
                sum += static_cast<double>(block.getSample(0, i)) * block.getSample(0, i);
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(juce::jmax(count, 1L))));
}

TEST(EditorHost, OpensResizesAndClosesWhileAudioRuns)
{
    juce::String error;
    auto plugin = velvane::host::loadPlugin(juce::File(VELVANE_VST3_PATH), 48000.0, 256, error);
    ASSERT_NE(plugin, nullptr) << error;
    ASSERT_TRUE(velvane::host::prepare(*plugin, 2, 48000.0, 256));
    EXPECT_TRUE(plugin->hasEditor());
    EXPECT_EQ(programNames(*plugin), juce::StringArray { "Default" });

    std::atomic<bool> running { true };
    std::atomic<bool> clean { true };
    std::thread audio([&] {
        std::mt19937 random(3);
        std::uniform_real_distribution<float> d(-0.5f, 0.5f);
        juce::AudioBuffer<float> block(2, 256);
        juce::MidiBuffer midi;
        while (running.load())
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 256; ++i)
                    block.setSample(ch, i, d(random));
            plugin->processBlock(block, midi);
            if (!velvane::test::finiteAndNormal(block))
                clean = false;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::thread automation([&] {
        std::mt19937 random(11);
        const auto& parameters = plugin->getParameters();
        while (running.load())
        {
            auto* p = parameters[static_cast<int>(random() % static_cast<unsigned>(parameters.size()))];
            if (p != plugin->getBypassParameter())
                p->setValueNotifyingHost(static_cast<float>(random() % 1001u) / 1000.0f);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    const juce::Rectangle<int> sizes[] = { { 0, 0, 992, 608 }, { 0, 0, 1984, 1216 }, { 0, 0, 744, 456 } };
    for (const auto& size : sizes)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(plugin->createEditorIfNeeded());
        ASSERT_NE(editor, nullptr);
        editor->addToDesktop(0);
        editor->setVisible(true);
        pumpMessages(150);
        EXPECT_EQ(editor->getWidth(), 1240);
        EXPECT_EQ(editor->getHeight(), 760);
        editor->setSize(size.getWidth(), size.getHeight());
        pumpMessages(150);
        EXPECT_EQ(editor->getWidth(), size.getWidth());
    }
    running = false;
    audio.join();
    automation.join();
    EXPECT_TRUE(clean.load());

    // A steady, audible setting: the tuner's mute is what the rest checks. The
    // plug-in's timer applies the cabinet (from the message loop), and tails of what
    // the automation switched on fade out first.
    for (auto* p : plugin->getParameters())
        p->setValueNotifyingHost(p->getDefaultValue());
    pumpMessages(400);
    outputRms(*plugin);
    const float open = outputRms(*plugin);
    ASSERT_GT(open, 0.01f);

    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(plugin->createEditorIfNeeded());
        editor->addToDesktop(0);
        editor->setVisible(true);
        pumpMessages(200);
        ASSERT_TRUE(clickAt(*editor, 1140, 27)); // the TUNER button
        EXPECT_LT(outputRms(*plugin), 1.0e-4f) << "the tuner did not open (or did not mute)";
    }
    pumpMessages(50);
    // The editor is gone with the tuner still open: the output comes back.
    EXPECT_NEAR(outputRms(*plugin), open, 0.2f * open);

    // The editor goes before the plug-in, as hosts do; the plug-in is then released.
    plugin->releaseResources();
    plugin.reset();
}
} // namespace
