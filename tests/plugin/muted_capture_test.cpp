// A capture whose output is not a finite number, or goes past anything a real capture
// gives again right after it started again, is muted while it plays, and the processor's
// timer turns that into the capture slot's message; a sound capture, a silent one, a clean
// one that one absurd host sample would have driven past the limit, and one that a loud
// sample did drive past it once, never are. (What a muted
// capture leaves in the sound is held against the host's view in tests/host.)
#include "AllocationCounter.h"
#include "HostileCaptures.h"
#include "ProcessorTestSupport.h"
#include "capture/CaptureReader.h"
#include "plugin/ParamIDs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace
{
using velvane::test::setPlain;

// Prepares `p` at 48 kHz and installs the capture of `text`, as a state restore does,
// with the amp on CAPTURE.
void playCapture(VelvaneProcessor& p, const std::string& text, int block)
{
    p.prepareToPlay(48000.0, block);
    juce::String error;
    auto capture = oanam::loadCaptureFromText(juce::String::fromUTF8(text.c_str()), {}, 48000.0, std::nullopt, error);
    ASSERT_NE(capture, nullptr) << error;
    p.captureSlot.install(std::move(capture), false);
    setPlain(p, ParamIDs::amp, 5.0f);
}

// Installs the capture of `text` and plays a tone through it in CAPTURE (a quarter of a
// second); then runs what the processor's timer runs.
juce::String messageAfterPlaying(const std::string& text, int block)
{
    VelvaneProcessor p;
    playCapture(p, text, block);
    velvane::test::ToneThroughProcessor tone(p, block);
    for (int done = 0; done < 12000; done += block)
    {
        tone.play();
        EXPECT_TRUE(velvane::test::finiteAndNormal(tone.block));
    }
    EXPECT_TRUE(p.captureSlot.getStatusMessage().isEmpty()); // the audio thread only marks it
    p.captureSlot.poll();
    EXPECT_TRUE(p.captureSlot.hasCapture()); // still loaded, and named, but silent
    return p.captureSlot.getStatusMessage();
}

TEST(MutedCapture, EveryHostileCaptureSaysWhy)
{
    for (const auto& hostile : velvane::test::hostileCaptures())
        for (int block : { 1, 512 })
            EXPECT_EQ(messageAfterPlaying(hostile.text, block), CaptureSlot::kMutedCaptureMessage)
                << hostile.name << ", block " << block;
}

TEST(MutedCapture, SoundAndSilentCapturesPlayOn)
{
    for (const auto& text : { nam_test::wavenet_document(3).text(), velvane::test::silentCapture() })
        EXPECT_TRUE(messageAfterPlaying(text, 512).isEmpty());
}

// A clean capture that amplifies by `gainDb` and adds `offset` (a DC offset, which the
// chain's low cut hides): a one-tap linear model.
std::string cleanCapture(float gainDb, float offset)
{
    nam_test::LinearShape shape;
    shape.receptive_field = 1;
    shape.bias = std::abs(offset) > 0.0f;
    std::vector<float> weights { std::pow(10.0f, gainDb / 20.0f) };
    if (shape.bias)
        weights.push_back(offset);
    return nam_test::linear_document(shape, weights).text();
}

struct Played
{
    juce::AudioBuffer<float> audio;
    juce::String message; // the capture slot's, after the timer's poll
};

// A tone through `capture` in CAPTURE, the gain knob at `gain`, in host blocks of
// `block`; when `glitch` is given, the host's input holds 1e6 at that sample, in both
// channels. The cabinet is off: its convolution works on whole blocks, whose rounding
// anything in the block touches.
Played play(const std::string& capture, float gain, int block, std::optional<int> glitch)
{
    VelvaneProcessor p;
    playCapture(p, capture, block);
    setPlain(p, ParamIDs::gain, gain);
    setPlain(p, ParamIDs::cabOn, 0.0f);
    Played played { juce::AudioBuffer<float>(2, 48000), {} };
    velvane::test::SteadySine { 110.0 }.fill(played.audio);
    if (glitch)
        for (int ch = 0; ch < 2; ++ch)
            played.audio.setSample(ch, *glitch, 1.0e6f);
    velvane::test::processInBlocks(p, played.audio, block);
    EXPECT_TRUE(velvane::test::finiteAndNormal(played.audio));
    p.captureSlot.poll();
    EXPECT_TRUE(p.captureSlot.hasCapture());
    played.message = p.captureSlot.getStatusMessage();
    return played;
}

float rms(const juce::AudioBuffer<float>& audio, int from)
{
    return audio.getRMSLevel(0, from, audio.getNumSamples() - from);
}

// One host sample of 1e6 (read as the chain's input limit, +60 dB) would drive a clean
// capture of +12 dB, at the gain knob's drive of +14.4 dB or more, past the capture
// limit. The capture never hears it (the amp stage's input guard plays the line its
// signal was on in its place): nothing before that sample changes, nothing of the glitch
// is heard, and the capture plays on as loud as before, unmuted. So it does in host
// blocks of 4096 with a capture that carries a DC offset. (Through the host, at every
// rate, gain and block size: tests/host/capture_glitch_host_test.cpp.)
TEST(MutedCapture, OneAbsurdHostSampleNeverReachesACleanCapture)
{
    const struct
    {
        float gain, offset;
        int block, glitch;
    } cases[] = {
        { 8.0f, 0.0f, 512, 5 * 512 + 300 },
        { 10.0f, 0.0f, 512, 5 * 512 + 300 },
        { 8.0f, 0.5f, 4096, 2 * 4096 + 2500 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("gain " + juce::String(c.gain) + ", block " + juce::String(c.block));
        const auto capture = cleanCapture(12.0f, c.offset);
        const auto twin = play(capture, c.gain, c.block, std::nullopt);
        const auto glitched = play(capture, c.gain, c.block, c.glitch);
        EXPECT_TRUE(glitched.message.isEmpty()) << glitched.message;
        EXPECT_GE(velvane::test::firstDifference(glitched.audio, twin.audio), c.glitch);
        EXPECT_LE(glitched.audio.getMagnitude(0, 48000), 1.01f * twin.audio.getMagnitude(0, 48000));
        EXPECT_LT(velvane::test::largestDifference(glitched.audio, twin.audio), 0.01 * twin.audio.getMagnitude(0, 48000));
        EXPECT_NEAR(rms(glitched.audio, 24000), rms(twin.audio, 24000), 0.05f * rms(twin.audio, 24000));
        EXPECT_GT(rms(twin.audio, 24000), 0.01f);
    }
}

// The audio thread through every way a capture goes out of range, each hostile capture
// muted and a clean one of +18 dB that a loud host sample (+40 dBFS, within what the
// input guard lets through) drives past the limit starting again (its model running
// silence, the fades out and back in), and through the guard taking a glitch out: it
// neither allocates, frees nor locks.
TEST(MutedCapture, NeitherAMuteNorAStartAgainAllocatesOrLocks)
{
    if (velvane::test::locksAreCounted())
    {
        // Sanity: the counter sees the framework's critical sections and the standard
        // mutexes.
        juce::CriticalSection section;
        std::mutex mutex;
        velvane::test::ScopedAllocationCheck probe;
        {
            const juce::ScopedLock lock(section);
            const std::lock_guard<std::mutex> guard(mutex);
        }
        EXPECT_GE(probe.locks(), 2u);
    }
    struct Case
    {
        std::string name, text;
        bool glitch;
    };
    std::vector<Case> cases { { "a clean capture of +18 dB", cleanCapture(18.0f, 0.5f), true } };
    for (const auto& hostile : velvane::test::hostileCaptures())
        cases.push_back({ hostile.name, hostile.text, false });
    constexpr int kBlock = 512;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        VelvaneProcessor p;
        playCapture(p, c.text, kBlock);
        setPlain(p, ParamIDs::gain, 10.0f);
        velvane::test::ToneThroughProcessor tone(p, kBlock);
        tone.play(); // the capture is taken
        velvane::test::ScopedAllocationCheck check;
        for (int b = 0; b < 40; ++b)
        {
            tone.tone.fill(tone.block);
            if (c.glitch && b % 10 == 3)
                tone.block.setSample(0, 100, 200.0f); // +40 dBFS in the mono sum, x 6.3 k at the drive: past the limit
            if (c.glitch && b % 10 == 7)
                tone.block.setSample(0, 200, 1.0e6f);
            tone.processor.processBlock(tone.block, tone.midi);
        }
        EXPECT_EQ(check.allocations(), 0u);
        EXPECT_EQ(check.releases(), 0u);
        EXPECT_EQ(check.locks(), 0u);
        p.captureSlot.poll();
        EXPECT_EQ(p.captureSlot.getStatusMessage().isEmpty(), c.glitch);
    }
}
} // namespace
