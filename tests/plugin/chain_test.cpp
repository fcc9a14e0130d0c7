#include "AllocationCounter.h"
#include "JuceTestSupport.h"
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{
using Set = juce::AudioChannelSet;

void setPlain(VelvaneProcessor& p, const juce::String& id, float plain)
{
    auto* param = p.valueTreeState.getParameter(id);
    param->setValueNotifyingHost(param->convertTo0to1(plain));
}

void useLayout(VelvaneProcessor& p, int in, int out)
{
    juce::AudioProcessor::BusesLayout l;
    l.inputBuses.add(in == 1 ? Set::mono() : Set::stereo());
    l.outputBuses.add(out == 1 ? Set::mono() : Set::stereo());
    ASSERT_TRUE(p.setBusesLayout(l));
}

juce::AudioBuffer<float> noise(int channels, int samples, float level, unsigned seed = 7)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> d(-level, level);
    juce::AudioBuffer<float> b(channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < samples; ++i)
            b.setSample(ch, i, d(random));
    return b;
}

// Processes `audio` in host blocks of `block` samples.
void run(VelvaneProcessor& p, juce::AudioBuffer<float>& audio, int block)
{
    juce::MidiBuffer midi;
    for (int start = 0; start < audio.getNumSamples(); start += block)
    {
        const int n = std::min(block, audio.getNumSamples() - start);
        juce::AudioBuffer<float> view(audio.getArrayOfWritePointers(), audio.getNumChannels(), start, n);
        p.processBlock(view, midi);
    }
}

// The convolution loads an impulse response on its own thread and fades it in on the
// audio thread: let that finish so that runs are comparable.
void settleCabinet(VelvaneProcessor& p)
{
    juce::Thread::sleep(300);
    juce::AudioBuffer<float> silence(2, 512);
    juce::MidiBuffer midi;
    for (int k = 0; k < 200; ++k)
    {
        silence.clear();
        p.processBlock(silence, midi);
    }
}

TEST(Chain, SilenceGivesExactSilenceForEveryAmpAndQuality)
{
    for (int amp = 0; amp < 5; ++amp)
        for (int quality = 0; quality < 3; ++quality)
        {
            VelvaneProcessor p;
            setPlain(p, ParamIDs::amp, static_cast<float>(amp));
            setPlain(p, ParamIDs::quality, static_cast<float>(quality));
            setPlain(p, ParamIDs::gain, 10.0f);
            setPlain(p, ParamIDs::tremOn, 1.0f);
            p.prepareToPlay(44100.0, 256);
            juce::AudioBuffer<float> audio(2, 4410);
            audio.clear();
            run(p, audio, 256);
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_EQ(audio.getMagnitude(ch, 0, audio.getNumSamples()), 0.0f) << amp << " " << quality;
        }
}

TEST(Chain, ProcessBlockNeverAllocates)
{
    VelvaneProcessor p;
    setPlain(p, ParamIDs::tremOn, 1.0f);
    p.prepareToPlay(48000.0, 256);
    auto audio = noise(2, 48000, 0.3f);
    juce::MidiBuffer midi;
    velvane::test::ScopedAllocationCheck check;
    for (int start = 0; start + 512 <= audio.getNumSamples(); start += 512)
    {
        // Twice the prepared block size, as strict hosts do, with parameter changes.
        if (start == 8192)
            setPlain(p, ParamIDs::amp, 4.0f);
        if (start == 16384)
            setPlain(p, ParamIDs::micPos, 80.0f);
        juce::AudioBuffer<float> view(audio.getArrayOfWritePointers(), 2, start, 512);
        p.processBlock(view, midi);
    }
    EXPECT_EQ(check.count(), 0u);
    EXPECT_TRUE(velvane::test::finiteAndNormal(audio));
}

TEST(Chain, BypassGivesTheDryInputDelayedByTheLatency)
{
    for (int quality = 0; quality < 3; ++quality)
    {
        VelvaneProcessor p;
        setPlain(p, ParamIDs::quality, static_cast<float>(quality));
        setPlain(p, ParamIDs::bypass, 1.0f);
        p.prepareToPlay(quality == 1 ? 44100.0 : 48000.0, 128);
        const int latency = p.getLatencySamples();
        const auto input = noise(2, 9600, 0.5f);
        auto audio = input;
        run(p, audio, 128);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 720; i < audio.getNumSamples(); ++i) // after 15 ms
                ASSERT_EQ(audio.getSample(ch, i), i >= latency ? input.getSample(ch, i - latency) : 0.0f)
                    << quality << " " << ch << " " << i;
    }
}

TEST(Chain, TunerMutesWithinTwentyMilliseconds)
{
    VelvaneProcessor p;
    setPlain(p, ParamIDs::bypass, 1.0f); // the mute covers the bypassed signal too
    p.prepareToPlay(48000.0, 256);
    auto warm = noise(2, 4800, 0.5f);
    run(p, warm, 256);
    p.tunerOpen = true;
    auto audio = noise(2, 4800, 0.5f, 3);
    run(p, audio, 256);
    // The ramp starts with the next chunk and takes 960 samples; the rest is exact zero.
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ(audio.getMagnitude(ch, 256 + 960, 4800 - 256 - 960), 0.0f);
    EXPECT_GT(audio.getMagnitude(0, 0, 64), 0.0f);
}

TEST(Chain, HostBlockSizeDoesNotChangeTheOutput)
{
    // The chain's own state doesn't depend on the host's blocks; the framework's
    // oversampler flushes tiny filter states at block ends and its partitioned
    // convolution may round differently, both far below audibility.
    const auto input = noise(2, 12000, 0.4f);
    for (bool cabinet : { false, true })
    {
        juce::AudioBuffer<float> reference;
        for (int block : { 512, 1, 37, 100, 512 * 3 })
        {
            VelvaneProcessor p;
            setPlain(p, ParamIDs::amp, 2.0f);
            setPlain(p, ParamIDs::tremOn, 1.0f);
            setPlain(p, ParamIDs::cabOn, cabinet ? 1.0f : 0.0f);
            p.prepareToPlay(48000.0, 512);
            settleCabinet(p);
            auto audio = input;
            run(p, audio, block);
            if (reference.getNumSamples() == 0)
            {
                reference = audio;
                continue;
            }
            double worst = 0.0;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < audio.getNumSamples(); ++i)
                    worst = std::max(worst, (double) std::abs(audio.getSample(ch, i) - reference.getSample(ch, i)));
            EXPECT_LE(worst, cabinet ? 1e-6 : 1e-9) << "block " << block;
        }
    }
}

TEST(Chain, QualitySwitchMidStreamStaysClean)
{
    VelvaneProcessor p;
    p.prepareToPlay(48000.0, 256);
    auto audio = noise(2, 256 * 60, 0.3f);
    juce::MidiBuffer midi;
    for (int k = 0; k < 60; ++k)
    {
        if (k % 10 == 5)
            setPlain(p, ParamIDs::quality, static_cast<float>((k / 10) % 3));
        juce::AudioBuffer<float> view(audio.getArrayOfWritePointers(), 2, k * 256, 256);
        p.processBlock(view, midi);
    }
    EXPECT_TRUE(velvane::test::finiteAndNormal(audio));
    EXPECT_GT(audio.getMagnitude(0, 0, audio.getNumSamples()), 0.0f);
}

TEST(Chain, LatencyPerQualityAndRate)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (int quality = 0; quality < 3; ++quality)
        {
            VelvaneProcessor p;
            setPlain(p, ParamIDs::quality, static_cast<float>(quality));
            p.prepareToPlay(rate, 512);
            juce::dsp::Oversampling<float> reference(1, static_cast<size_t>(quality + 1),
                                                     juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true,
                                                     true);
            reference.initProcessing(512);
            // Away from 48 kHz the capture engine's resampling latency is added, whatever the amp.
            EXPECT_EQ(p.getLatencySamples(), static_cast<int>(std::lround(reference.getLatencyInSamples()))
                                                 + resamplerLatencySamples(rate, 48000.0))
                << rate << " " << quality;
        }
}

TEST(Chain, MonoAndStereoLayouts)
{
    // Stereo input into a mono output: the output is the processed (left + right) / 2.
    VelvaneProcessor monoOut;
    useLayout(monoOut, 2, 1);
    setPlain(monoOut, ParamIDs::bypass, 1.0f);
    monoOut.prepareToPlay(48000.0, 256);
    auto audio = noise(2, 4800, 0.5f);
    const auto input = audio;
    run(monoOut, audio, 256);
    const int latency = monoOut.getLatencySamples();
    // Bypassed, the dry left channel reaches the mono output.
    for (int i = 1000; i < 4800; ++i)
        ASSERT_EQ(audio.getSample(0, i), input.getSample(0, i - latency));

    VelvaneProcessor monoIn;
    useLayout(monoIn, 1, 2);
    monoIn.prepareToPlay(48000.0, 256);
    juce::AudioBuffer<float> one(2, 4800);
    one.clear();
    one.copyFrom(0, 0, input, 0, 0, 4800);
    run(monoIn, one, 256);
    EXPECT_GT(one.getMagnitude(1, 0, 4800), 0.0f);
    for (int i = 0; i < 4800; ++i)
        ASSERT_EQ(one.getSample(0, i), one.getSample(1, i)); // no stereo effect is on
}

TEST(Chain, ReadOutsAndGate)
{
    VelvaneProcessor p;
    p.prepareToPlay(48000.0, 480);
    auto audio = noise(2, 4800, 0.5f);
    run(p, audio, 480);
    EXPECT_NEAR(p.inputPeak.exchange(0.0f), 0.5f, 0.01f);
    EXPECT_GT(p.outputPeak.exchange(0.0f), 0.0f);
    EXPECT_TRUE(p.gateOpen.load());
    EXPECT_EQ(p.inputPeak.exchange(0.0f), 0.0f); // nothing processed since the last read
    EXPECT_EQ(p.waveFeed.writeCount.load(), 12u); // 4800 samples at 400 a slot
    EXPECT_EQ(p.tunerBuffer.writeIndex.load(), 1200);
    EXPECT_DOUBLE_EQ(p.tunerBuffer.sampleRate.load(), 12000.0);

    // Silence closes the gate; switching the gate off reports it open.
    juce::AudioBuffer<float> quiet(2, 48000);
    quiet.clear();
    run(p, quiet, 480);
    EXPECT_FALSE(p.gateOpen.load());
    setPlain(p, ParamIDs::gateOn, 0.0f);
    run(p, quiet, 480);
    EXPECT_TRUE(p.gateOpen.load());
}

TEST(Chain, ReadOutPreparation)
{
    TunerBuffer tuner;
    velvane::WaveFeed feed;
    const struct
    {
        double rate;
        int decimation;
        double tunerRate;
        int slot;
    } cases[] = { { 44100.0, 4, 11025.0, 368 }, { 48000.0, 4, 12000.0, 400 }, { 8000.0, 1, 8000.0, 67 } };
    for (const auto& c : cases)
    {
        tuner.prepare(c.rate);
        feed.prepare(c.rate);
        EXPECT_EQ(tuner.decimation, c.decimation);
        EXPECT_DOUBLE_EQ(tuner.sampleRate.load(), c.tunerRate);
        EXPECT_EQ(feed.samplesPerSlot, c.slot);
    }
}
// Every section switched on, the heaviest amp and the highest quality.
void switchEverySectionOn(VelvaneProcessor& p)
{
    for (const auto* id : { &ParamIDs::gateOn, &ParamIDs::octOn, &ParamIDs::compOn, &ParamIDs::swellOn, &ParamIDs::cabOn,
                            &ParamIDs::modOn, &ParamIDs::tremOn, &ParamIDs::detuneOn, &ParamIDs::delayOn,
                            &ParamIDs::reverbOn, &ParamIDs::vhsOn })
        setPlain(p, *id, 1.0f);
    setPlain(p, ParamIDs::amp, 4.0f);
    setPlain(p, ParamIDs::quality, 2.0f);
}

TEST(Chain, EverySectionOnNeverAllocates)
{
    VelvaneProcessor p;
    switchEverySectionOn(p);
    setPlain(p, ParamIDs::reverbMode, 2.0f);
    setPlain(p, ParamIDs::vhsAmount, 10.0f); // every kind of tape fault
    p.prepareToPlay(48000.0, 256);
    auto audio = noise(2, 48000 * 3, 0.3f);
    juce::MidiBuffer midi;
    velvane::test::ScopedAllocationCheck check;
    for (int start = 0, k = 0; start + 512 <= audio.getNumSamples(); start += 512, ++k)
    {
        // Twice the prepared block size, with the effects' settings moving and the two
        // sections switched off and on again.
        if (k == 40)
        {
            setPlain(p, ParamIDs::reverbMode, 1.0f);
            setPlain(p, ParamIDs::reverbSize, 10.0f);
            setPlain(p, ParamIDs::reverbPre, 200.0f);
            setPlain(p, ParamIDs::vhsWobble, 10.0f);
        }
        if (k == 80 || k == 200)
        {
            setPlain(p, ParamIDs::reverbOn, 0.0f);
            setPlain(p, ParamIDs::vhsOn, 0.0f);
        }
        if (k == 120 || k == 240)
        {
            setPlain(p, ParamIDs::reverbOn, 1.0f);
            setPlain(p, ParamIDs::vhsOn, 1.0f);
        }
        juce::AudioBuffer<float> view(audio.getArrayOfWritePointers(), 2, start, 512);
        p.processBlock(view, midi);
    }
    EXPECT_EQ(check.count(), 0u);
    EXPECT_TRUE(velvane::test::finiteAndNormal(audio));
    EXPECT_TRUE(p.vhsRunning.load());
    EXPECT_GE(p.getTapeActivity(), 0.15f);
}

TEST(Chain, TapeReadOutsFollowTheSection)
{
    VelvaneProcessor p;
    setPlain(p, ParamIDs::vhsOn, 1.0f); // amount 3: no random events
    p.prepareToPlay(48000.0, 480);
    EXPECT_FALSE(p.vhsRunning.load());
    auto audio = noise(2, 4800, 0.3f);
    run(p, audio, 480);
    EXPECT_TRUE(p.vhsRunning.load());
    EXPECT_FLOAT_EQ(p.getTapeActivity(), 0.15f * 0.3f);
    setPlain(p, ParamIDs::vhsOn, 0.0f);
    auto more = noise(2, 24000, 0.3f);
    run(p, more, 480);
    EXPECT_FALSE(p.vhsRunning.load());
    EXPECT_EQ(p.getTapeActivity(), 0.0f);
}

TEST(Chain, ReverbAndTapeLeaveSilenceSilentButForTapeNoise)
{
    for (const float tapeNoise : { 0.0f, 4.0f })
        for (int mode = 0; mode < 3; ++mode)
        {
            VelvaneProcessor p;
            setPlain(p, ParamIDs::reverbOn, 1.0f);
            setPlain(p, ParamIDs::reverbMode, static_cast<float>(mode));
            setPlain(p, ParamIDs::vhsOn, 1.0f);
            setPlain(p, ParamIDs::vhsNoise, tapeNoise);
            p.prepareToPlay(48000.0, 256);
            juce::AudioBuffer<float> audio(2, 48000);
            audio.clear();
            run(p, audio, 256);
            const float level = std::max(audio.getMagnitude(0, 0, 48000), audio.getMagnitude(1, 0, 48000));
            if (tapeNoise > 0.0f)
                EXPECT_GT(level, 0.0f) << mode; // hiss and hum
            else
                EXPECT_EQ(level, 0.0f) << mode;
        }
}

// Loudest 2 ms of the output's second difference over a stretch: a click or step
// stands out far above a smooth signal's, while the bend at the start of a fade does not.
float roughness(const juce::AudioBuffer<float>& b, int begin, int end)
{
    const int window = 96;
    float loudest = 0.0f;
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
    {
        const float* x = b.getReadPointer(ch);
        for (int start = std::max(begin, 1); start + window < end; start += window / 2)
        {
            double sum = 0.0;
            for (int i = start; i < start + window; ++i)
            {
                const double d = x[i + 1] - 2.0 * x[i] + x[i - 1];
                sum += d * d;
            }
            loudest = std::max(loudest, static_cast<float>(std::sqrt(sum / window)));
        }
    }
    return loudest;
}

TEST(Chain, ReverbAndTapeSwitchWithoutClicks)
{
    const juce::String* switches[] = { &ParamIDs::reverbOn, &ParamIDs::vhsOn };
    for (const auto* id : switches)
    {
        VelvaneProcessor p;
        setPlain(p, ParamIDs::gain, 1.0f); // a clean amp
        setPlain(p, ParamIDs::vhsNoise, 0.0f);
        setPlain(p, ParamIDs::reverbMix, 100.0f);
        p.prepareToPlay(48000.0, 256);
        const int second = 48000;
        juce::AudioBuffer<float> audio(2, 4 * second);
        for (int i = 0; i < audio.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                audio.setSample(ch, i, 0.3f * std::sin(6.283185307f * 110.0f * static_cast<float>(i) / 48000.0f));
        juce::MidiBuffer midi;
        for (int start = 0; start < audio.getNumSamples(); start += 256)
        {
            if (start == 256 * 200) // at 1.07 s
                setPlain(p, *id, 1.0f);
            if (start == 256 * 580) // at 3.09 s
                setPlain(p, *id, 0.0f);
            juce::AudioBuffer<float> view(audio.getArrayOfWritePointers(), 2, start, 256);
            p.processBlock(view, midi);
        }
        // The steady sound with the section off and with it on, against the switches.
        const float steady = std::max(roughness(audio, second / 2, second), roughness(audio, 2 * second, 3 * second));
        EXPECT_LT(roughness(audio, second, 2 * second), 2.0f * steady) << *id;
        EXPECT_LT(roughness(audio, 3 * second, 4 * second), 2.0f * steady) << *id;
    }
}

TEST(Chain, ReverbAndTapeAtZeroMixSoundLikeSwitchedOff)
{
    const juce::String* mixes[] = { &ParamIDs::reverbMix, &ParamIDs::vhsMix };
    const juce::String* switches[] = { &ParamIDs::reverbOn, &ParamIDs::vhsOn };
    const auto input = noise(2, 48000, 0.3f);
    for (int k = 0; k < 2; ++k)
    {
        // Playing, then its mix turned to 0: once the fade is through, the output is
        // exactly that of a chain with the section off.
        VelvaneProcessor on, off;
        setPlain(on, *switches[k], 1.0f);
        // The cabinet's response loads on a thread of its own, at its own pace.
        setPlain(on, ParamIDs::cabOn, 0.0f);
        setPlain(off, ParamIDs::cabOn, 0.0f);
        on.prepareToPlay(48000.0, 240);
        off.prepareToPlay(48000.0, 240);
        auto a = input, b = input;
        juce::MidiBuffer midi;
        for (int start = 0; start < a.getNumSamples(); start += 240)
        {
            if (start == 9600)
                setPlain(on, *mixes[k], 0.0f);
            juce::AudioBuffer<float> viewA(a.getArrayOfWritePointers(), 2, start, 240);
            juce::AudioBuffer<float> viewB(b.getArrayOfWritePointers(), 2, start, 240);
            on.processBlock(viewA, midi);
            off.processBlock(viewB, midi);
        }
        for (int ch = 0; ch < 2; ++ch)
        {
            EXPECT_GT(std::abs(a.getSample(ch, 4800) - b.getSample(ch, 4800)), 0.0f) << k;
            for (int i = 9600 + 14400; i < a.getNumSamples(); ++i) // 300 ms later
                ASSERT_EQ(a.getSample(ch, i), b.getSample(ch, i)) << k << " " << ch << " " << i;
        }
        EXPECT_FALSE(on.vhsRunning.load());
    }
}
} // namespace
