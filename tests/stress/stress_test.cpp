// The processor under concurrent load, as hosts drive it: an audio thread processing
// without pause while the message thread swaps captures (one of which the audio thread
// mutes), and while other threads change parameters and restore state under an open
// editor that polls and paints. Built as well with ThreadSanitizer, which then checks
// every hand-over between the threads.
#include "AllocationCounter.h"
#include "HostileCaptures.h"
#include "JuceTestSupport.h"
#include "plugin/ParamIDs.h"
#include "tests/nam/model_writer.h"
#include "tools/snapshot/EditorDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace
{
const velvane::test::PrivateHome privateHome("velvane-stress-tests-home-");

constexpr int kBlock = 256;

// Processes random input in blocks of up to twice the prepared size until stopped,
// checking every output sample and counting what the audio thread allocates (with
// operator new) and the locks it takes.
class AudioThread
{
public:
    explicit AudioThread(VelvaneProcessor& p) : processor(p), thread([this] { run(); }) {}
    ~AudioThread() { stop(); }

    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }

    std::atomic<bool> clean { true };
    std::atomic<std::size_t> allocations { 0 };
    std::atomic<std::size_t> locks { 0 };
    std::atomic<long> blocks { 0 };

private:
    void run()
    {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> d(-0.6f, 0.6f);
        juce::AudioBuffer<float> buffer(2, 2 * kBlock);
        juce::MidiBuffer midi;
        while (running.load())
        {
            const int n = 1 + static_cast<int>(random() % (2 * kBlock));
            buffer.setSize(2, n, false, false, true);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    buffer.setSample(ch, i, d(random));
            {
                velvane::test::ScopedAllocationCheck check;
                processor.processBlock(buffer, midi);
                allocations += check.operatorNewAllocations();
                locks += check.locks();
            }
            if (!velvane::test::finiteAndNormal(buffer))
                clean = false;
            ++blocks;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }

    VelvaneProcessor& processor;
    std::atomic<bool> running { true };
    std::thread thread;
};

juce::File writeCaptureText(const juce::String& name, const std::string& text)
{
    const auto folder = privateHome.folder.getChildFile("captures");
    folder.createDirectory();
    auto file = folder.getChildFile(name);
    velvane::test::writeCaptureFile(file, text);
    return file;
}

juce::File writeCapture(const juce::String& name, std::uint32_t seed)
{
    return writeCaptureText(name, nam_test::wavenet_document(seed).text());
}

TEST(Stress, CapturesSwapWhileAudioRuns)
{
    VelvaneProcessor processor;
    processor.setPlayConfigDetails(2, 2, 48000.0, kBlock);
    processor.prepareToPlay(48000.0, kBlock);
    juce::String error;
    ASSERT_TRUE(velvane::editor::setPlainValue(processor, ParamIDs::amp, 5.0f, error)) << error;
    // The second one's output is NaN: the audio thread mutes it while the timer polls.
    const juce::File files[] = { writeCapture("a1.nam", 1),
                                 writeCaptureText("a2.nam", velvane::test::hostileCaptures()[0].text),
                                 writeCapture("a3.nam", 3) };

    AudioThread audio(processor);
    std::atomic<bool> saving { true };
    std::thread host([&] { // the host saves the project now and then
        while (saving.load())
        {
            juce::MemoryBlock state;
            processor.getStateInformation(state);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });

    auto& slot = processor.captureSlot;
    for (int i = 0; i < 24; ++i)
    {
        switch (i % 4)
        {
            case 0: slot.loadFile(files[i % 3].getFullPathName()); break;
            case 1: slot.step(1); break;
            case 2: slot.step(-1); break;
            default: if (i % 8 == 7) slot.unload(); break;
        }
        // The processor's timer installs finished loads and deletes retired captures.
        for (int t = 0; t < 8; ++t)
        {
            slot.poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    }
    slot.loadFile(files[0].getFullPathName());
    for (int t = 0; t < 4000 && slot.isLoading(); ++t)
    {
        slot.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    slot.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the last fade plays
    slot.poll();

    saving = false;
    host.join();
    audio.stop();
    EXPECT_TRUE(slot.hasCapture());
    EXPECT_TRUE(slot.getStatusMessage().isEmpty()) << slot.getStatusMessage(); // a1 plays, unmuted
    EXPECT_TRUE(audio.clean.load());
    EXPECT_EQ(audio.allocations.load(), 0u);
    EXPECT_EQ(audio.locks.load(), 0u);
    EXPECT_GT(audio.blocks.load(), 50);
}

TEST(Stress, ParametersAndStateChangeWhileTheEditorPolls)
{
    velvane::editor::Rig rig;
    auto& processor = rig.processor;
    juce::MemoryBlock saved;
    processor.getStateInformation(saved);

    AudioThread audio(processor);
    std::atomic<bool> running { true };
    std::thread automation([&] {
        std::mt19937 random(5);
        const auto& parameters = processor.getParameters();
        while (running.load())
        {
            auto* p = parameters[static_cast<int>(random() % static_cast<unsigned>(parameters.size()))];
            p->beginChangeGesture();
            p->setValueNotifyingHost(static_cast<float>(random() % 1001u) / 1000.0f);
            p->endChangeGesture();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread state([&] {
        int k = 0;
        while (running.load())
        {
            if (++k % 2 == 0)
                processor.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
            else
            {
                juce::MemoryBlock block;
                processor.getStateInformation(block);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    // The message thread: the view's polling, repaints, presets and the tuner.
    auto& view = rig.view();
    view.loadCaptureFile(writeCapture("b.nam", 4));
    const auto end = juce::Time::getMillisecondCounterHiRes() + 1500.0;
    for (int tick = 0; juce::Time::getMillisecondCounterHiRes() < end; ++tick)
    {
        view.timerCallback();
        processor.captureSlot.poll();
        processor.reportLatencyToHost(); // as the processor's timer does, beside the restores
        if (tick % 10 == 0)
            velvane::editor::paint(*rig.editor);
        if (tick % 25 == 5)
            view.applyPreset(tick % 33);
        if (tick % 40 == 20)
        {
            view.tunerButton.setToggleState(!view.tunerButton.getToggleState(), juce::dontSendNotification);
            view.toggleTuner();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    running = false;
    automation.join();
    state.join();
    audio.stop();
    EXPECT_TRUE(audio.clean.load());
    EXPECT_EQ(audio.allocations.load(), 0u);
    EXPECT_EQ(audio.locks.load(), 0u);
    EXPECT_GT(audio.blocks.load(), 50);
}
} // namespace
