// User impulse-response files, cabinet application and the lock-free hand-over of
// responses to the audio thread.

#include "AllocationCounter.h"
#include "JuceTestSupport.h"
#include "ProcessorTestSupport.h"
#include "dsp/CabinetIr.h"
#include "plugin/ImpulseResponseSlot.h"
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

namespace
{
using namespace std::chrono_literals;

constexpr int kBlock = 256;

std::unique_ptr<PendingImpulseResponse> makeItem(const std::vector<float>& ir, int tag)
{
    auto item = std::make_unique<PendingImpulseResponse>();
    item->buffer.setSize(1, (int) ir.size());
    item->buffer.copyFrom(0, 0, ir.data(), (int) ir.size());
    item->sampleRate = 48000.0;
    item->tag = tag;
    return item;
}

void processSilence(juce::dsp::Convolution& conv, juce::AudioBuffer<float>& block)
{
    block.clear();
    juce::dsp::AudioBlock<float> audio(block);
    conv.process(juce::dsp::ProcessContextReplacing<float>(audio));
}

// Lets the convolution's background thread build the engine and the audio side swap it
// in and finish its cross-fade, then returns the response to a unit impulse. On a busy
// machine the background thread can take longer than any fixed wait: the response is
// measured again until it is `expected` (within 1e-4), for up to ten seconds, and the
// last measurement is returned either way.
std::vector<float> settledConvolutionResponse(juce::dsp::Convolution& conv, const std::vector<float>& expected)
{
    const int length = (int) expected.size();
    juce::AudioBuffer<float> block(1, kBlock);
    auto measure = [&] {
        for (int i = 0; i < 60; ++i)
        {
            processSilence(conv, block);
            if (i % 6 == 0)
                std::this_thread::sleep_for(10ms);
        }
        std::vector<float> out;
        for (int b = 0; (int) out.size() < length; ++b)
        {
            block.clear();
            if (b == 0)
                block.setSample(0, 0, 1.0f);
            juce::dsp::AudioBlock<float> audio(block);
            conv.process(juce::dsp::ProcessContextReplacing<float>(audio));
            out.insert(out.end(), block.getReadPointer(0), block.getReadPointer(0) + kBlock);
        }
        out.resize((size_t) length);
        return out;
    };
    auto response = measure();
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        bool matches = true;
        for (size_t i = 0; i < response.size() && matches; ++i)
            matches = std::abs(response[i] - expected[i]) < 1e-4f;
        if (matches)
            break;
        response = measure();
    }
    return response;
}

float maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size())
        return std::numeric_limits<float>::infinity();
    float m = 0.0f;
    for (size_t i = 0; i < a.size(); ++i)
        m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

float maxAbs(const std::vector<float>& a)
{
    float m = 0.0f;
    for (float x : a)
        m = std::max(m, std::abs(x));
    return m;
}

std::vector<float> prefix(const std::vector<float>& v, size_t n)
{
    return { v.begin(), v.begin() + (std::ptrdiff_t) std::min(n, v.size()) };
}

TEST(ImpulseResponseSlot, NewestWinsAndTheAudioThreadNeitherAllocatesNorFrees)
{
    std::array<std::vector<float>, 4> irs;
    for (int k = 0; k < 4; ++k)
        irs[(size_t) k] = buildCabinetIr(k);

    juce::dsp::Convolution conv;
    conv.prepare({ 48000.0, (juce::uint32) kBlock, 1 });
    juce::AudioBuffer<float> block(1, kBlock);
    processSilence(conv, block);

    ImpulseResponseSlot slot;
    EXPECT_FALSE(slot.loadPendingInto(conv));
    EXPECT_EQ(slot.lastTakenTag(), -1);

    // Three posts before the audio thread looks: only the last one is loaded, the two
    // displaced ones were freed by the posters.
    slot.post(makeItem(irs[0], 0));
    slot.post(makeItem(irs[1], 1));
    slot.post(makeItem(irs[3], 3));

    if (velvane::test::mallocIsCounted())
    {
        // Sanity: the counter sees both operator new and the framework's heap blocks.
        velvane::test::ScopedAllocationCheck probe;
        auto p = std::make_unique<int>(1);
        juce::HeapBlock<float> heap(16);
        float* volatile escape = heap.get(); // keeps the compiler from eliding the block
        (void) escape;
        EXPECT_GE(probe.allocations(), 2u);
    }
    {
        velvane::test::ScopedAllocationCheck audioThread;
        EXPECT_TRUE(slot.loadPendingInto(conv));
        for (int i = 0; i < 20; ++i) // long enough for the new engine to be swapped in
        {
            processSilence(conv, block);
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_FALSE(slot.loadPendingInto(conv)); // nothing new
        EXPECT_EQ(audioThread.allocations() + audioThread.releases(), 0u)
            << "the audio-thread side allocated or freed";
    }
    EXPECT_EQ(slot.lastTakenTag(), 3);

    // A post while the retired item is still parked: the poster collects it first, so the
    // audio thread can take the new one at once.
    slot.post(makeItem(irs[1], 1));
    {
        velvane::test::ScopedAllocationCheck audioThread;
        EXPECT_TRUE(slot.loadPendingInto(conv));
        for (int i = 0; i < 20; ++i) // long enough for the new engine to be swapped in
        {
            processSilence(conv, block);
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(audioThread.allocations() + audioThread.releases(), 0u);
    }
    slot.collectRetired();
    EXPECT_EQ(slot.lastTakenTag(), 1);

    // The convolution now plays cabinet 1 exactly (no normalisation, same rate).
    const auto response = settledConvolutionResponse(conv, prefix(irs[1], 1024));
    EXPECT_LT(maxAbsDiff(response, prefix(irs[1], 1024)), 1e-4f);
}

TEST(ImpulseResponseSlot, StressEndsOnTheLastPostedResponse)
{
    std::array<std::vector<float>, 4> irs;
    for (int k = 0; k < 4; ++k)
        irs[(size_t) k] = buildCabinetIr(k);

    juce::dsp::Convolution conv;
    conv.prepare({ 48000.0, (juce::uint32) kBlock, 1 });
    ImpulseResponseSlot slot;

    std::atomic<bool> stop { false };
    std::thread audio([&] {
        juce::AudioBuffer<float> block(1, kBlock);
        while (! stop.load())
        {
            slot.loadPendingInto(conv);
            processSilence(conv, block);
            std::this_thread::sleep_for(200us);
        }
    });

    std::mt19937 rng(7);
    int last = 0;
    for (int i = 0; i < 1500; ++i)
    {
        last = (int) (rng() % 4);
        slot.post(makeItem(irs[(size_t) last], last));
        if (i % 3 == 0)
            std::this_thread::sleep_for(100us);
    }
    // Collect as the timer would until the audio thread has taken the last post.
    for (int i = 0; i < 400 && (slot.hasPending() || slot.lastTakenTag() != last); ++i)
    {
        std::this_thread::sleep_for(5ms);
        slot.collectRetired();
    }
    stop = true;
    audio.join();
    slot.collectRetired();

    EXPECT_FALSE(slot.hasPending());
    EXPECT_EQ(slot.lastTakenTag(), last);
    const auto response = settledConvolutionResponse(conv, prefix(irs[(size_t) last], 1024));
    EXPECT_LT(maxAbsDiff(response, prefix(irs[(size_t) last], 1024)), 1e-4f);
}

// ---------------------------------------------------------------------------------
// Files

struct TempFolder
{
    juce::File dir = juce::File::getSpecialLocation(juce::File::tempDirectory)
                         .getChildFile("velvane-cabinet-" + juce::String::toHexString(juce::Random::getSystemRandom().nextInt64()));
    TempFolder() { dir.createDirectory(); }
    ~TempFolder() { dir.deleteRecursively(); }
};

using Channels = std::vector<std::vector<float>>;

Channels decayingNoise(int channels, int frames, double rate, int seed)
{
    std::mt19937 rng((unsigned) seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Channels out((size_t) channels, std::vector<float>((size_t) frames));
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            out[(size_t) ch][(size_t) i] = 0.5f * dist(rng) * (float) std::exp(-i / (0.01 * rate));
    return out;
}

bool writeAudio(juce::AudioFormat& format, const juce::File& file, const Channels& data, double rate, int bits)
{
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        format.createWriterFor(stream.get(), rate, (unsigned) data.size(), bits, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release(); // the writer owns it now
    std::vector<const float*> ptrs;
    for (auto& ch : data)
        ptrs.push_back(ch.data());
    return writer->writeFromFloatArrays(ptrs.data(), (int) ptrs.size(), (int) data[0].size());
}

bool writeWav(const juce::File& file, const Channels& data, double rate, int bits = 32)
{
    juce::WavAudioFormat wav;
    return writeAudio(wav, file, data, rate, bits);
}

// The mono response a file should load as: first second, two channels mixed, levelled.
std::vector<float> expectedResponse(const Channels& data, double rate)
{
    const size_t count = std::min(data[0].size(), (size_t) rate);
    std::vector<float> mono(count);
    for (size_t i = 0; i < count; ++i)
        mono[i] = data.size() >= 2 ? (data[0][i] + data[1][i]) * 0.5f : data[0][i];
    EXPECT_TRUE(normaliseIrLoudness(mono.data(), (int) count, rate));
    return mono;
}

float plain(VelvaneProcessor& p, const juce::String& id)
{
    return p.valueTreeState.getRawParameterValue(id)->load();
}

void setPlain(VelvaneProcessor& p, const juce::String& id, float value)
{
    auto* param = p.valueTreeState.getParameter(id);
    param->setValueNotifyingHost(param->convertTo0to1(value));
}

std::vector<float> currentResponse(const VelvaneProcessor& p, double* rate = nullptr)
{
    std::vector<float> samples;
    double r = 0.0;
    p.getCurrentImpulseResponse(samples, r);
    if (rate != nullptr)
        *rate = r;
    return samples;
}

TEST(CabinetFiles, ReadsMonoStereoLongAndOtherRates)
{
    TempFolder temp;
    const auto folder = temp.dir.getChildFile("my.irs");
    folder.createDirectory();

    struct Case
    {
        const char* name;
        int channels;
        double rate;
        double seconds;
        bool aiff;
        int expectedCount;
    };
    const Case cases[] = {
        { "Room.Mic.B.wav", 1, 48000.0, 0.5, false, 24000 },   // mono is not halved
        { "Stereo Cab.wav", 2, 48000.0, 0.5, false, 24000 },   // (L + R) / 2
        { "long44k.wav", 1, 44100.0, 3.0, false, 44100 },      // cut to one second
        { "HiRes", 2, 96000.0, 3.0, false, 96000 },            // .wav added below
        { "Apple Cab.aiff", 2, 48000.0, 0.25, true, 12000 },
        { "short.aif", 1, 22050.0, 0.1, true, 2205 },
    };

    int seed = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        VelvaneProcessor p;
        juce::String fileName = c.name;
        if (! fileName.containsChar('.'))
            fileName << ".wav";
        const auto file = folder.getChildFile(fileName);
        const auto data = decayingNoise(c.channels, (int) (c.rate * c.seconds), c.rate, seed++);
        juce::AiffAudioFormat aiff;
        // AIFF holds integer samples only: 24 bits, compared with a matching tolerance.
        ASSERT_TRUE(c.aiff ? writeAudio(aiff, file, data, c.rate, 24) : writeWav(file, data, c.rate));

        ASSERT_TRUE(p.loadImpulseResponseFile(file));
        EXPECT_TRUE(p.hasCustomImpulseResponse());
        EXPECT_EQ(p.getCustomImpulseResponseName(), file.getFileNameWithoutExtension());
        EXPECT_EQ(p.valueTreeState.state.getProperty("irPath").toString(), file.getFullPathName());
        EXPECT_EQ(plain(p, ParamIDs::cab), 4.0f);
        EXPECT_EQ(plain(p, ParamIDs::cabOn), 1.0f);

        double rate = 0.0;
        const auto loaded = currentResponse(p, &rate);
        EXPECT_EQ(rate, c.rate);
        ASSERT_EQ((int) loaded.size(), c.expectedCount);
        const auto expected = expectedResponse(data, c.rate);
        EXPECT_LT(maxAbsDiff(loaded, expected), (c.aiff ? 1e-4f : 1e-5f) * maxAbs(expected));
    }

    // The name is the file name up to its last dot, from any folder.
    VelvaneProcessor p;
    const auto room = folder.getChildFile("Room.Mic.B.wav");
    ASSERT_TRUE(p.loadImpulseResponseFile(room));
    EXPECT_EQ(p.getCustomImpulseResponseName(), "Room.Mic.B");
}

// Byte offset of a RIFF chunk's id in a file image, or -1.
int findChunk(const juce::MemoryBlock& bytes, const char* id)
{
    const auto* data = static_cast<const char*>(bytes.getData());
    for (size_t i = 12; i + 8 <= bytes.getSize(); ++i)
        if (std::memcmp(data + i, id, 4) == 0)
            return (int) i;
    return -1;
}

TEST(CabinetFiles, RefusesUnreadableAndHostileFilesWithoutChangingAnything)
{
    TempFolder temp;
    const auto good = temp.dir.getChildFile("good.wav");
    ASSERT_TRUE(writeWav(good, decayingNoise(2, 96000, 48000.0, 3), 48000.0)); // 2 s stereo float
    juce::MemoryBlock image;
    ASSERT_TRUE(good.loadFileAsData(image));
    const int fmt = findChunk(image, "fmt ");
    const int data = findChunk(image, "data");
    ASSERT_GT(fmt, 0);
    ASSERT_GT(data, 0);

    auto patched = [&](const char* name, int offset, juce::uint32 value, int bytes) {
        auto copy = image;
        auto* p = static_cast<unsigned char*>(copy.getData()) + offset;
        for (int i = 0; i < bytes; ++i)
            p[i] = (unsigned char) (value >> (8 * i));
        const auto file = temp.dir.getChildFile(name);
        file.replaceWithData(copy.getData(), copy.getSize());
        return file;
    };

    std::vector<juce::File> bad;
    bad.push_back(temp.dir.getChildFile("missing.wav"));
    {
        // A metadata chunk that claims 2 GB in a small file: the reader would size a
        // buffer from it before reading.
        auto copy = image;
        const char chunk[8] = { 'b', 'e', 'x', 't', '\xF0', '\xFF', '\xFF', '\x7F' };
        copy.append(chunk, sizeof(chunk));
        copy.append("sixteen bytes...", 16);
        auto* riffSize = static_cast<unsigned char*>(copy.getData()) + 4;
        const auto size = juce::ByteOrder::littleEndianInt(riffSize) + 24u;
        for (int i = 0; i < 4; ++i)
            riffSize[i] = (unsigned char) (size >> (8 * i));
        const auto file = temp.dir.getChildFile("bext-huge.wav");
        file.replaceWithData(copy.getData(), copy.getSize());
        bad.push_back(file);
    }
    {
        const auto text = temp.dir.getChildFile("notes.wav");
        text.replaceWithText("This is not a sound file, just some words.\n");
        bad.push_back(text);
    }
    {
        const auto wrongExtension = temp.dir.getChildFile("good-but.txt");
        good.copyFileTo(wrongExtension);
        bad.push_back(wrongExtension);
    }
    bad.push_back(patched("rate-absurd.wav", fmt + 12, 0x7FFFFFF0u, 4));
    bad.push_back(patched("rate-zero.wav", fmt + 12, 0u, 4));
    bad.push_back(patched("rate-low.wav", fmt + 12, 10u, 4));
    bad.push_back(patched("data-huge.wav", data + 4, 0x7FFFFFF0u, 4));
    bad.push_back(patched("channels-zero.wav", fmt + 10, 0u, 2));
    bad.push_back(patched("channels-65535.wav", fmt + 10, 65535u, 2));
    // 2000 channels of 32 bits: frames larger than the reader's staging buffer, on
    // which it would spin for ever.
    bad.push_back(patched("channels-2000.wav", fmt + 10, 2000u, 2));
    {
        auto nan = decayingNoise(1, 4800, 48000.0, 4);
        nan[0][100] = std::numeric_limits<float>::quiet_NaN();
        const auto file = temp.dir.getChildFile("nan.wav");
        ASSERT_TRUE(writeWav(file, nan, 48000.0));
        bad.push_back(file);
        auto inf = decayingNoise(1, 4800, 48000.0, 5);
        inf[0][3000] = std::numeric_limits<float>::infinity(); // beyond the measured 50 ms
        const auto infFile = temp.dir.getChildFile("inf.wav");
        ASSERT_TRUE(writeWav(infFile, inf, 48000.0));
        bad.push_back(infFile);
    }
    {
        const auto file = temp.dir.getChildFile("silent.wav");
        ASSERT_TRUE(writeWav(file, Channels(1, std::vector<float>(4800, 0.0f)), 48000.0));
        bad.push_back(file);
    }
    {
        const auto file = temp.dir.getChildFile("empty.wav");
        ASSERT_TRUE(writeWav(file, Channels(1, std::vector<float>()), 48000.0));
        bad.push_back(file);
    }

    for (const auto& file : bad)
    {
        SCOPED_TRACE(file.getFileName().toStdString());
        VelvaneProcessor p;
        setPlain(p, ParamIDs::cab, 2.0f);
        setPlain(p, ParamIDs::cabOn, 0.0f);
        EXPECT_FALSE(p.loadImpulseResponseFile(file));
        EXPECT_FALSE(p.hasCustomImpulseResponse());
        EXPECT_TRUE(p.getCustomImpulseResponseName().isEmpty());
        EXPECT_FALSE(p.valueTreeState.state.hasProperty("irPath"));
        EXPECT_EQ(plain(p, ParamIDs::cab), 2.0f);
        EXPECT_EQ(plain(p, ParamIDs::cabOn), 0.0f);
    }

    // The unpatched file loads, so the refusals above are down to the patches.
    VelvaneProcessor p;
    EXPECT_TRUE(p.loadImpulseResponseFile(good));
    EXPECT_EQ((int) currentResponse(p).size(), 48000);
}

// ---------------------------------------------------------------------------------
// Cabinet application

TEST(CabinetApply, ChoosesTheResponseAndLoadsOnlyWhatChanged)
{
    TempFolder temp;
    VelvaneProcessor p;

    // "Custom IR" with no file plays the first built-in cabinet.
    setPlain(p, ParamIDs::cab, 4.0f);
    p.applyCabinet();
    double rate = 0.0;
    EXPECT_EQ(currentResponse(p, &rate), buildCabinetIr(0));
    EXPECT_EQ(rate, 48000.0);

    {
        // Nothing changed: no response is built or handed over.
        velvane::test::ScopedAllocationCheck scope;
        p.applyCabinet();
        p.applyCabinet();
        EXPECT_EQ(scope.allocations() + scope.releases(), 0u);
    }

    setPlain(p, ParamIDs::cab, 2.0f);
    p.applyCabinet();
    EXPECT_EQ(currentResponse(p), buildCabinetIr(2));

    // Loading a file switches to it; choosing a built-in and back returns to it.
    const auto file = temp.dir.getChildFile("Cab.wav");
    const auto first = decayingNoise(1, 4800, 48000.0, 11);
    ASSERT_TRUE(writeWav(file, first, 48000.0));
    ASSERT_TRUE(p.loadImpulseResponseFile(file));
    EXPECT_EQ(currentResponse(p), expectedResponse(first, 48000.0));
    setPlain(p, ParamIDs::cab, 1.0f);
    p.applyCabinet();
    EXPECT_EQ(currentResponse(p), buildCabinetIr(1));
    setPlain(p, ParamIDs::cab, 4.0f);
    p.applyCabinet();
    EXPECT_EQ(currentResponse(p), expectedResponse(first, 48000.0));

    // Reloading the file (changed on disk) takes the new content.
    const auto second = decayingNoise(1, 4800, 48000.0, 12);
    ASSERT_TRUE(writeWav(file, second, 48000.0));
    ASSERT_TRUE(p.loadImpulseResponseFile(file));
    EXPECT_EQ(currentResponse(p), expectedResponse(second, 48000.0));
    {
        velvane::test::ScopedAllocationCheck scope;
        p.applyCabinet(); // already handed over by the load
        EXPECT_EQ(scope.allocations() + scope.releases(), 0u);
    }
}

// The sections other than the amp and the cabinet are switched off, so that what the
// processor plays after settling depends only on its settings, not on its history.
void quietChain(VelvaneProcessor& p)
{
    for (const auto* id : { &ParamIDs::gateOn, &ParamIDs::octOn, &ParamIDs::compOn, &ParamIDs::swellOn,
                            &ParamIDs::modOn, &ParamIDs::tremOn, &ParamIDs::detuneOn, &ParamIDs::delayOn,
                            &ParamIDs::reverbOn, &ParamIDs::vhsOn })
        setPlain(p, *id, 0.0f);
    setPlain(p, ParamIDs::cabOn, 1.0f);
}

// Plays silence long enough for a newly loaded response to be built, swapped in and
// cross-faded, then returns the processor's answer to a short click.
std::vector<float> settledProcessorResponse(VelvaneProcessor& p)
{
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    for (int i = 0; i < 80; ++i)
    {
        buffer.clear();
        p.processBlock(buffer, midi);
        if (i % 8 == 0)
            std::this_thread::sleep_for(10ms);
    }
    std::vector<float> out;
    for (int b = 0; b < 12; ++b)
    {
        buffer.clear();
        if (b == 0)
            for (int i = 0; i < 8; ++i)
                buffer.setSample(0, i, 0.25f), buffer.setSample(1, i, 0.25f);
        p.processBlock(buffer, midi);
        out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kBlock);
    }
    return out;
}

std::vector<float> referenceResponse(int cab, double rate, const juce::File* irFile = nullptr)
{
    VelvaneProcessor q;
    quietChain(q);
    if (irFile != nullptr)
        EXPECT_TRUE(q.loadImpulseResponseFile(*irFile));
    else
        setPlain(q, ParamIDs::cab, (float) cab);
    q.prepareToPlay(rate, kBlock); // hands the chosen response over
    return settledProcessorResponse(q);
}

void expectSameSound(const std::vector<float>& actual, const std::vector<float>& reference)
{
    EXPECT_LE(maxAbsDiff(actual, reference), 1e-3f * std::max(maxAbs(reference), 1e-6f));
}

TEST(CabinetApply, SwitchingWhileAudioRunsEndsOnTheLastChoice)
{
    TempFolder temp;
    const auto irFile = temp.dir.getChildFile("User.wav");
    ASSERT_TRUE(writeWav(irFile, decayingNoise(1, 9600, 48000.0, 21), 48000.0));

    VelvaneProcessor p;
    quietChain(p);
    ASSERT_TRUE(p.loadImpulseResponseFile(irFile));
    p.prepareToPlay(48000.0, kBlock);

    std::atomic<bool> stop { false };
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, kBlock);
        juce::MidiBuffer midi;
        juce::Random random(5);
        while (! stop.load())
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < kBlock; ++i)
                    buffer.setSample(ch, i, 0.1f * (random.nextFloat() - 0.5f));
            p.processBlock(buffer, midi);
            std::this_thread::sleep_for(200us);
        }
    });

    std::mt19937 rng(3);
    int last = 0;
    for (int i = 0; i < 1000; ++i)
    {
        last = (int) (rng() % 5);
        setPlain(p, ParamIDs::cab, (float) last);
        p.applyCabinet();
        if (i % 4 == 0)
            std::this_thread::sleep_for(100us);
    }
    last = 3;
    setPlain(p, ParamIDs::cab, (float) last);
    // The timer's applyCabinet keeps collecting what the audio thread hands back.
    for (int i = 0; i < 10; ++i)
    {
        p.applyCabinet();
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    audio.join();

    EXPECT_EQ(currentResponse(p), buildCabinetIr(last));
    const auto actual = settledProcessorResponse(p);
    for (float x : actual)
        ASSERT_TRUE(std::isfinite(x));
    const auto reference = referenceResponse(last, 48000.0);
    expectSameSound(actual, reference);

    // Sanity for the check itself: with the chain in place, another cabinet sounds
    // clearly different. (While the processor passes audio through, all match.)
    const auto other = referenceResponse(0, 48000.0);
    if (maxAbsDiff(reference, other) > 0.0f)
    {
        EXPECT_GT(maxAbsDiff(reference, other), 2e-2f * maxAbs(reference));
    }
}

TEST(CabinetApply, ReloadAndRepreparePlayTheNewResponse)
{
    TempFolder temp;
    const auto irFile = temp.dir.getChildFile("Swap.wav");
    ASSERT_TRUE(writeWav(irFile, decayingNoise(1, 4800, 48000.0, 31), 48000.0));

    VelvaneProcessor p;
    quietChain(p);
    p.prepareToPlay(48000.0, kBlock);
    ASSERT_TRUE(p.loadImpulseResponseFile(irFile));
    settledProcessorResponse(p);

    // Same path, new content: the reload reaches the convolution.
    ASSERT_TRUE(writeWav(irFile, decayingNoise(1, 4800, 48000.0, 32), 48000.0));
    ASSERT_TRUE(p.loadImpulseResponseFile(irFile));
    expectSameSound(settledProcessorResponse(p), referenceResponse(4, 48000.0, &irFile));

    // A second prepare at another rate hands the same choice over again, resampled.
    p.prepareToPlay(44100.0, kBlock);
    expectSameSound(settledProcessorResponse(p), referenceResponse(4, 44100.0, &irFile));
}

// A host may switch to offline processing between any two blocks, without preparing
// again. A response handed to the convolution in real time, in the block just before,
// is still being built on the convolution's thread (a second of response at another
// rate takes milliseconds; a block, microseconds): the offline blocks must not depend on
// when that thread finishes. They sound as they do when the build was surely done before
// the host went offline.
TEST(CabinetApply, GoingOfflineWaitsForAResponseHandedOverInRealTime)
{
    TempFolder temp;
    const auto irFile = temp.dir.getChildFile("Long.wav");
    ASSERT_TRUE(writeWav(irFile, decayingNoise(2, 44100, 44100.0, 41), 44100.0));

    auto render = [&](bool waitForTheBuild) {
        VelvaneProcessor p;
        quietChain(p);
        p.prepareToPlay(48000.0, kBlock);
        velvane::test::ToneThroughProcessor tone(p, kBlock);
        for (int k = 0; k < 20; ++k)
            tone.play();
        EXPECT_TRUE(p.loadImpulseResponseFile(irFile));
        tone.play(); // real time: the audio thread hands the response to the convolution
        if (waitForTheBuild)
            std::this_thread::sleep_for(500ms);
        p.setNonRealtime(true);
        juce::AudioBuffer<float> output(2, 100 * kBlock);
        for (int k = 0; k < 100; ++k)
        {
            tone.play();
            for (int ch = 0; ch < 2; ++ch)
                output.copyFrom(ch, k * kBlock, tone.block, ch, 0, kBlock);
        }
        return output;
    };

    const auto settled = render(true);
    ASSERT_EQ(velvane::test::firstDifference(render(true), settled), -1) << "with the build done, renders agree";
    for (int run = 0; run < 3; ++run)
    {
        const int first = velvane::test::firstDifference(render(false), settled);
        EXPECT_EQ(first, -1) << "run " << run << ": the offline render differs from sample " << first;
    }
}
} // namespace
