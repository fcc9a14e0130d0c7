/*
 * Runs a processor and its editor on the calling thread, making by hand the calls that a host,
 * timers and display refresh would otherwise make. Settings, a capture and audio all go into the
 * one processor held by the rig, and painting then shows whatever state they left. Loading a
 * capture waits in real time, while playback counts time in samples, so it can run faster or
 * slower than the clock.
 */
#include "tools/snapshot/EditorDriver.h"

#include "tools/io/OutputFile.h"
#include "tools/render/PluginHost.h"

namespace velvane::editor
{
Rig::Rig()
{
    processor.setPlayConfigDetails(2, 2, sampleRate, blockSize);
    processor.prepareToPlay(sampleRate, blockSize);
    editor.reset(dynamic_cast<VelvaneEditor*>(processor.createEditor()));
}

Rig::~Rig()
{
    // The host destroys the editor before the processor.
    editor.reset();
    processor.releaseResources();
}

bool setPlainValue(VelvaneProcessor& processor, const juce::String& id, float plain, juce::String& error)
{
    auto* parameter = processor.valueTreeState.getParameter(id);
    if (parameter == nullptr)
    {
        error = "unknown parameter: " + id;
        return false;
    }
    float normalised = 0.0f;
    // An empty string means success, so this also clears an old message in the caller's error.
    error = velvane::host::normalisePlain(*parameter, plain, normalised);
    if (error.isNotEmpty())
        return false;
    parameter->setValueNotifyingHost(normalised);
    return true;
}

void setNormalised(VelvaneProcessor& processor, const juce::String& id, float normalised)
{
    processor.valueTreeState.getParameter(id)->setValueNotifyingHost(normalised);
}

bool loadCapture(Rig& rig, const juce::File& file, juce::String& error)
{
    rig.view().loadCaptureFile(file);
    auto& slot = rig.processor.captureSlot;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 30000.0;
    while (slot.isLoading() && juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        juce::Thread::sleep(5);
        // This thread is blocked here, so the loop has to poll for itself.
        slot.poll(); // what the processor's timer does every 100 ms
    }
    // A load may finish after the loop's last poll, or before the loop runs at all; this one picks
    // it up.
    slot.poll();
    if (slot.hasCapture() && slot.getStatusMessage().isEmpty())
        return true;
    error = slot.isLoading() ? juce::String("the capture did not load in time") : slot.getStatusMessage();
    return false;
}

void playRiff(Rig& rig, double seconds)
{
    const auto riff = velvane::host::makeRiff(Rig::sampleRate, seconds);
    juce::AudioBuffer<float> block(2, Rig::blockSize);
    juce::MidiBuffer midi;
    const int pollEvery = static_cast<int>(Rig::sampleRate * 0.033);
    const int tickEvery = static_cast<int>(Rig::sampleRate * 0.1);
    const int frameEvery = static_cast<int>(Rig::sampleRate / 60.0);
    // Countdowns in samples: the view is polled and a frame drawn after the first block, but the
    // slot waits a full 4800 samples, reached in the tenth block.
    int untilPoll = 0, untilTick = tickEvery, untilFrame = 0;
    for (int start = 0; start < riff.getNumSamples(); start += Rig::blockSize)
    {
        const int n = juce::jmin(Rig::blockSize, riff.getNumSamples() - start);
        // The last block may be shorter: 48000 samples make 93 full blocks and one of 384. The
        // final argument keeps the storage already allocated.
        block.setSize(2, n, false, false, true);
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom(ch, 0, riff, 0, start, n);
        rig.processor.processBlock(block, midi);
        // What the processor's timer does every 100 ms for the capture slot: a finished
        // load is installed, and a capture the audio thread muted gets its message.
        untilTick -= n;
        if (untilTick <= 0)
        {
            rig.processor.captureSlot.poll();
            untilTick += tickEvery;
        }
        untilPoll -= n;
        if (untilPoll <= 0)
        {
            rig.view().timerCallback();
            untilPoll += pollEvery;
        }
        // The amplifier screen's frames, which the display's refresh drives in a window.
        untilFrame -= n;
        if (untilFrame <= 0)
        {
            if (rig.view().ampVisual.isVisible())
                rig.view().ampVisual.advanceFrame(1.0 / 60.0);
            // Adding the period carries the overshoot forward, so the average rate holds: after
            // the first block, -512 + 800 leaves 288, and the second block is due again.
            untilFrame += frameEvery;
        }
    }
}

juce::Image paint(VelvaneEditor& editor)
{
    // At least one pixel each way, even for an editor without a size yet.
    juce::Image image(juce::Image::ARGB, juce::jmax(editor.getWidth(), 1), juce::jmax(editor.getHeight(), 1), true,
                      juce::SoftwareImageType());
    juce::Graphics g(image);
    editor.paintEntireComponent(g, true);
    return image;
}

bool writePng(const juce::Image& image, io::OutputFile& out, juce::String& error)
{
    // Encoding into memory first means a failed encode writes nothing to the output.
    juce::MemoryOutputStream data;
    juce::PNGImageFormat png;
    if (!png.writeImageToStream(image, data))
    {
        error = "can't encode " + juce::String::fromUTF8(out.path().c_str()) + " as PNG";
        return false;
    }
    std::string problem;
    if (out.write(data.getData(), data.getDataSize(), problem))
        return true;
    error = juce::String::fromUTF8(problem.c_str());
    return false;
}
} // namespace velvane::editor
