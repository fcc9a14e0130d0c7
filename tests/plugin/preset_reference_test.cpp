// The steady sound of every factory preset, held against a stored reference: each
// preset renders a riff as it did when the reference was made, within 1e-6 (-120 dBFS),
// so that a change to how the chain moves between settings leaves the settled sound
// alone.
//
// The reference holds two stereo excerpts per preset, one while the riff plays and one
// just after it ends (the echoes' and the reverb's tails), as float32 little-endian
// behind a small header. To make it again from the current code (one command line):
//   VELVANE_WRITE_PRESET_REFERENCE=$PWD/tests/plugin/preset_reference.bin build/tests/plugin/plugin_tests --gtest_filter='PresetReference.*'
#include "plugin/FactoryPresets.h"
#include "plugin/PluginProcessor.h"
#include "tools/render/PluginHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
constexpr int kChannels = 2;
constexpr int kFrames = 2048;
// The riff plays for 2.5 s; the first excerpt is taken at 1 s, the second 0.1 s after
// the riff's end.
constexpr double kRiffSeconds = 2.5;
constexpr double kWindowSeconds[] = { 1.0, 2.6 };
constexpr int kWindows = static_cast<int>(std::size(kWindowSeconds));
constexpr char kMagic[4] = { 'V', 'P', 'R', '1' };

// The excerpts of one preset: window after window, each channel after channel.
using Excerpts = std::vector<float>;

// Preset `index` on a fresh processor, offline (so that the cabinet's response is built
// at preparation and nothing depends on another thread's timing), stereo, after a second
// of silence, playing the render tool's riff.
Excerpts render(int index)
{
    VelvaneProcessor p;
    p.applyFactoryPreset(index);
    p.setNonRealtime(true);
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::stereo());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    EXPECT_TRUE(p.setBusesLayout(layout));
    p.prepareToPlay(kRate, kBlock);

    const auto riff = velvane::host::makeRiff(kRate, kRiffSeconds);
    const int last = static_cast<int>(kWindowSeconds[kWindows - 1] * kRate) + kFrames;
    const int silence = static_cast<int>(kRate);
    juce::AudioBuffer<float> audio(kChannels, silence + last);
    audio.clear();
    for (int ch = 0; ch < kChannels; ++ch)
        audio.copyFrom(ch, silence, riff, 0, 0, riff.getNumSamples());
    juce::MidiBuffer midi;
    for (int start = 0; start < audio.getNumSamples(); start += kBlock)
    {
        juce::AudioBuffer<float> block(audio.getArrayOfWritePointers(), kChannels, start,
                                       std::min(kBlock, audio.getNumSamples() - start));
        p.processBlock(block, midi);
    }

    Excerpts excerpts;
    for (double seconds : kWindowSeconds)
        for (int ch = 0; ch < kChannels; ++ch)
        {
            const float* x = audio.getReadPointer(ch, silence + static_cast<int>(seconds * kRate));
            excerpts.insert(excerpts.end(), x, x + kFrames);
        }
    return excerpts;
}

int presetCount() { return static_cast<int>(getFactoryPresets().size()); }

size_t excerptLength() { return static_cast<size_t>(kWindows * kChannels * kFrames); }

juce::MemoryBlock header()
{
    juce::MemoryOutputStream out;
    out.write(kMagic, sizeof(kMagic));
    for (int v : { presetCount(), kWindows, kChannels, kFrames, static_cast<int>(kRate), kBlock })
        out.writeInt(v); // little-endian
    return out.getMemoryBlock();
}

bool writeReference(const juce::File& file)
{
    juce::MemoryOutputStream out;
    out << header();
    for (int i = 0; i < presetCount(); ++i)
        for (float v : render(i))
            out.writeFloat(v); // little-endian
    return file.replaceWithData(out.getData(), out.getDataSize());
}

TEST(PresetReference, EveryPresetRendersAsTheReferenceWithin120Decibels)
{
    if (const char* path = std::getenv("VELVANE_WRITE_PRESET_REFERENCE"))
    {
        ASSERT_TRUE(writeReference(juce::File(juce::String::fromUTF8(path)))) << path;
        GTEST_SKIP() << "reference written to " << path;
    }

    juce::MemoryBlock stored;
    ASSERT_TRUE(juce::File(VELVANE_PRESET_REFERENCE).loadFileAsData(stored)) << VELVANE_PRESET_REFERENCE;
    const auto expectedHeader = header();
    ASSERT_EQ(stored.getSize(), expectedHeader.getSize() + presetCount() * excerptLength() * sizeof(float));
    ASSERT_EQ(std::memcmp(stored.getData(), expectedHeader.getData(), expectedHeader.getSize()), 0)
        << "the reference was made with other presets or windows";

    juce::MemoryInputStream in(stored, false);
    in.skipNextBytes(static_cast<juce::int64>(expectedHeader.getSize()));
    for (int i = 0; i < presetCount(); ++i)
    {
        const auto excerpts = render(i);
        double largest = 0.0;
        float loudest = 0.0f;
        for (float v : excerpts)
        {
            const float reference = in.readFloat();
            largest = std::max(largest, std::abs(static_cast<double>(v) - reference));
            loudest = std::max(loudest, std::abs(reference));
        }
        const auto& name = getFactoryPresets()[static_cast<size_t>(i)].name;
        std::printf("preset %2d %-28s largest difference %.3g (peak %.2f)\n", i, name.toRawUTF8(), largest,
                    static_cast<double>(loudest));
        RecordProperty(("preset " + juce::String(i) + " largest difference").toStdString(), juce::String(largest).toStdString());
        EXPECT_LE(largest, 1e-6) << "preset " << i << " " << name;
        EXPECT_GT(loudest, 1e-3f) << "preset " << i << " " << name << " plays nothing";
    }
}

// Fresh processors render a preset the same to the bit: the reference can be made again.
TEST(PresetReference, RendersAreReproducible)
{
    for (int i : { 4, 13, 28, 31 })
        EXPECT_EQ(render(i), render(i)) << "preset " << i;
}
} // namespace
