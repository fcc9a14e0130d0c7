// User impulse-response files, cabinet application, and the cabinet's convolution: how a
// new response reaches the audio thread and how the sound goes over to it.

#include "AllocationCounter.h"
#include "JuceTestSupport.h"
#include "ProcessorTestSupport.h"
#include "dsp/CabinetIr.h"
#include "plugin/CabinetConvolution.h"
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <array>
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

// ---------------------------------------------------------------------------------
// The cabinet's convolution on its own, the test's thread acting as the audio thread
// unless it says otherwise.

juce::AudioBuffer<float> bufferOf(const std::vector<float>& response)
{
    juce::AudioBuffer<float> buffer(1, (int) response.size());
    buffer.copyFrom(0, 0, response.data(), (int) response.size());
    return buffer;
}

// The responses a CabinetConvolution is given: the built-in ones at 48 kHz.
const std::vector<float>& builtIn(int k)
{
    static const std::array<std::vector<float>, 4> responses = { buildCabinetIr(0), buildCabinetIr(1), buildCabinetIr(2),
                                                                  buildCabinetIr(3) };
    return responses[(size_t) k];
}

// As prepareToPlay does: the response plays from the first block on.
void prepareWith(velvane::CabinetConvolution& c, double rate, int block, const std::vector<float>& response)
{
    c.prepare(rate, block);
    ASSERT_TRUE(c.load(bufferOf(response), 48000.0));
    c.claimNewResponse();
    c.switchAtOnce();
}

// Runs blocks of silence until a switch under way has ended and the history holds
// nothing, then returns the answer to a unit impulse: the response that plays.
std::vector<float> playingResponse(velvane::CabinetConvolution& c, int length)
{
    std::vector<float> block(kBlock);
    for (int k = 0; k < 400 && ! c.canLoad(); ++k)
    {
        std::fill(block.begin(), block.end(), 0.0f);
        c.process(block.data(), kBlock);
    }
    EXPECT_TRUE(c.canLoad()) << "the switch never ended";
    for (int k = 0; k < 20; ++k)
    {
        std::fill(block.begin(), block.end(), 0.0f);
        c.process(block.data(), kBlock);
    }
    std::vector<float> out;
    for (int b = 0; (int) out.size() < length; ++b)
    {
        std::fill(block.begin(), block.end(), 0.0f);
        if (b == 0)
            block[0] = 1.0f;
        c.process(block.data(), kBlock);
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize((size_t) length);
    return out;
}

TEST(CabinetConvolution, TheNewestResponseTakesOverAndTheAudioSideNeitherAllocatesNorLocks)
{
    velvane::CabinetConvolution c;
    prepareWith(c, 48000.0, kBlock, builtIn(2));
    EXPECT_LT(maxAbsDiff(playingResponse(c, 1024), prefix(builtIn(2), 1024)), 1e-4f);

    // Three responses handed over before the audio thread looks: each takes back the one
    // before it, and only the last is switched to.
    for (const int k : { 0, 1, 3 })
        ASSERT_TRUE(c.load(bufferOf(builtIn(k)), 48000.0));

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
    velvane::test::SteadySine tone;
    juce::AudioBuffer<float> block(1, kBlock);
    auto play = [&] {
        tone.fill(block);
        c.claimNewResponse();
        c.process(block.getWritePointer(0), kBlock);
    };
    std::size_t used = 0;
    {
        velvane::test::ScopedAllocationCheck audioThread;
        play();
        used += audioThread.allocations() + audioThread.releases() + audioThread.locks();
    }
    // While the switch is under way, a new response waits.
    EXPECT_FALSE(c.canLoad());
    EXPECT_FALSE(c.load(bufferOf(builtIn(0)), 48000.0));
    {
        velvane::test::ScopedAllocationCheck audioThread;
        for (int k = 0; k < 400 && ! c.canLoad(); ++k)
            play();
        // The cabinet stopping in the middle of a switch ends it at once.
        c.reset();
        used += audioThread.allocations() + audioThread.releases() + audioThread.locks();
    }
    EXPECT_EQ(used, 0u) << "the audio side allocated, freed or locked";
    EXPECT_TRUE(c.canLoad());
    EXPECT_LT(maxAbsDiff(playingResponse(c, 1024), prefix(builtIn(3), 1024)), 1e-4f);

    // And after a switch cut short by the cabinet stopping.
    ASSERT_TRUE(c.load(bufferOf(builtIn(1)), 48000.0));
    play();
    EXPECT_FALSE(c.canLoad());
    c.reset();
    EXPECT_LT(maxAbsDiff(playingResponse(c, 1024), prefix(builtIn(1), 1024)), 1e-4f);
}

// A low note played through the convolution while it goes over to a new response: the
// old one alone is heard while the new one builds up on the note, and the crossover
// bends the tone nowhere. The built-in cabinets, and a user's response at another rate;
// host chunks of 1, 256 and 4,096 samples.
TEST(CabinetConvolution, GoesOverToANewResponseOnALowNoteWithoutAClick)
{
    std::vector<float> user(8820);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (size_t i = 0; i < user.size(); ++i)
        user[i] = noise(random) * std::exp(-(float) i / 900.0f);
    ASSERT_TRUE(normaliseIrLoudness(user.data(), (int) user.size(), 44100.0));

    struct Case
    {
        double rate;
        int block;
        double frequency;
        const std::vector<float>* from;
        const std::vector<float>* to;
        double toRate;
    };
    const Case cases[] = {
        { 48000.0, 1, 82.0, &builtIn(1), &builtIn(0), 48000.0 },
        { 48000.0, kBlock, 110.0, &builtIn(2), &builtIn(3), 48000.0 },
        { 44100.0, 4096, 82.0, &builtIn(0), &builtIn(1), 48000.0 },
        { 48000.0, kBlock, 82.0, &builtIn(1), &user, 44100.0 },
        { 44100.0, 1, 110.0, &builtIn(3), &user, 44100.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.rate) + " Hz, block " + juce::String(c.block) + ", " + juce::String(c.frequency)
                     + " Hz" + (c.to == &user ? ", to the user's response" : ""));
        // The same note through two convolutions: one switches, one stays.
        velvane::CabinetConvolution switching, staying;
        prepareWith(switching, c.rate, c.block, *c.from);
        prepareWith(staying, c.rate, c.block, *c.from);
        const int second = (int) c.rate;
        const int at = second / c.block * c.block; // where a chunk starts
        const int total = at + 2 * second;
        juce::AudioBuffer<float> input(1, total), output(1, total), alone(1, total);
        velvane::test::SteadySine tone;
        tone.frequency = c.frequency;
        tone.rate = c.rate;
        tone.fill(input);
        output.makeCopyOf(input);
        alone.makeCopyOf(input);
        for (int start = 0; start < total; start += c.block)
        {
            const int n = std::min(c.block, total - start);
            if (start == at)
            {
                ASSERT_TRUE(switching.load(bufferOf(*c.to), c.toRate));
                switching.claimNewResponse();
            }
            switching.process(output.getWritePointer(0, start), n);
            staying.process(alone.getWritePointer(0, start), n);
        }

        // Unheard while it builds up: the 10 ms after the switch starts are the old
        // response's alone, to the bit.
        const int unheard = (int) (0.01 * c.rate);
        for (int i = at; i < at + unheard; ++i)
            ASSERT_EQ(output.getSample(0, i), alone.getSample(0, i)) << "sample " << i - at << " after the switch";
        velvane::test::Steady steady;
        steady.include(output, at - second / 2, at);
        steady.include(output, total - second / 2, total);
        const auto f = velvane::test::judge(output, at, at + second, steady);
        EXPECT_TRUE(f.within({ 1.2, 0.5 })) << f.text();
        // And the new response plays.
        EXPECT_GT(std::abs(output.getSample(0, total - 1) - alone.getSample(0, total - 1)), 1e-3f);
    }
}

// The message thread hands responses over as fast as it can while the audio thread
// plays: whatever it takes back or has to try again, the one handed over last plays.
TEST(CabinetConvolution, ManyHandOversWhileAudioRunsEndOnTheLast)
{
    velvane::CabinetConvolution c;
    prepareWith(c, 48000.0, kBlock, builtIn(0));

    std::atomic<bool> stop { false };
    std::thread audio([&] {
        juce::AudioBuffer<float> block(1, kBlock);
        velvane::test::SteadySine tone;
        for (int k = 0; ! stop.load(); ++k)
        {
            tone.fill(block);
            c.claimNewResponse();
            c.process(block.getWritePointer(0), kBlock);
            if (k % 50 == 0)
                c.reset(); // the cabinet switched off and on
            std::this_thread::sleep_for(100us);
        }
    });

    std::mt19937 rng(7);
    int last = 0;
    for (int i = 0; i < 300; ++i)
    {
        last = (int) (rng() % 4);
        // As the timer does: a response refused while a switch is under way is handed
        // over again later.
        while (! c.load(bufferOf(builtIn(last)), 48000.0))
            std::this_thread::sleep_for(200us);
        if (i % 3 == 0)
            std::this_thread::sleep_for(300us);
    }
    stop = true;
    audio.join();

    c.claimNewResponse();
    EXPECT_LT(maxAbsDiff(playingResponse(c, 1024), prefix(builtIn(last), 1024)), 1e-4f);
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

// Two choices in quick succession while a low note plays through STATIC, the second
// while the cabinet is still going over to the first (while the first builds up on the
// note, and while the two cross over): the second is taken up once the first switch is
// over, nowhere with a click, and the cabinet ends on it, playing from there on as an
// instance that had it from the start. Offline, so that the switches fall where the
// blocks say.
TEST(CabinetApply, TwoQuickChoicesEndOnTheLastWithoutAClick)
{
    auto instance = [](float cab) {
        auto p = std::make_unique<VelvaneProcessor>();
        quietChain(*p);
        setPlain(*p, ParamIDs::amp, 3.0f);
        setPlain(*p, ParamIDs::cab, cab);
        p->setNonRealtime(true);
        p->prepareToPlay(48000.0, kBlock);
        return p;
    };
    constexpr int kFirst = 200, kBlocks = 600;
    const int half = 24000 / kBlock * kBlock; // about half a second
    for (const int later : { 3, 11 }) // blocks after the first choice
    {
        SCOPED_TRACE("the second choice " + std::to_string(later) + " blocks after the first");
        auto switched = instance(1.0f), last = instance(2.0f);
        velvane::test::ToneThroughProcessor tone(*switched, kBlock), same(*last, kBlock);
        tone.tone.frequency = same.tone.frequency = 82.0;
        juce::AudioBuffer<float> output(1, kBlocks * kBlock), reference(1, kBlocks * kBlock);
        for (int k = 0; k < kBlocks; ++k)
        {
            if (k == kFirst)
                setPlain(*switched, ParamIDs::cab, 0.0f);
            if (k == kFirst + later)
                setPlain(*switched, ParamIDs::cab, 2.0f);
            tone.play();
            same.play();
            output.copyFrom(0, k * kBlock, tone.block, 0, 0, kBlock);
            reference.copyFrom(0, k * kBlock, same.block, 0, 0, kBlock);
        }
        const int at = kFirst * kBlock, end = kBlocks * kBlock;
        velvane::test::Steady steady;
        steady.include(output, at - half, at);
        steady.include(output, end - half, end);
        const auto f = velvane::test::judge(output, at, end - half, steady);
        EXPECT_TRUE(f.within({ 1.5, 0.5 })) << f.text();
        float largest = 0.0f;
        for (int i = end - half; i < end; ++i)
            largest = std::max(largest, std::abs(output.getSample(0, i) - reference.getSample(0, i)));
        EXPECT_LT(largest, 1e-5f * steady.peak) << "not on the last choice";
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
// again, also while the cabinet goes over to a response handed over in real time (a
// second of response at another rate, long in the building and in the switch): the
// offline blocks never depend on when another thread ran. They sound as they do when the
// host went offline long after the response was handed over.
TEST(CabinetApply, GoingOfflineDuringASwitchDependsOnNoOtherThread)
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
        tone.play(); // real time: the audio thread takes the response up, its switch starts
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
