#include "AllocationCounter.h"
#include "JuceTestSupport.h"
#include "ProcessorTestSupport.h"
#include "SwitchClicks.h"
#include "capture/CaptureReader.h"
#include "plugin/FactoryPresets.h"
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"
#include "tools/render/PluginHost.h"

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
        if (start == 24576)
            setPlain(p, ParamIDs::quality, 2.0f);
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

// A bounce doesn't depend on whether the host restored its state before or after
// preparing: everything a state holds (knobs, levels, mixes, switches, modes, the amp
// choice, the cabinet, Quality, bypass) takes effect in the first block as it would at
// the prepare, and the latency the host is told before that block is the one the chain
// then has. An instance holds another preset with the bypass on, the amp on CAPTURE and
// another Quality; every factory preset, with each Quality, restored into it after the
// prepare renders a riff exactly as when restored before. So does a state with settings
// whose glides take long (the reverb's size above all, which would otherwise start a
// render with a morph); so does a state that brings a capture (the fixed-shape WaveNet
// fixture, whose model hears far back) to an instance with none or with another, or
// takes the one it held away; and the first block plays a restored capture at its
// level, without a crossfade from what the instance held, as an instance prepared after
// the capture had played. (Both restore over the same state, since a restored value may
// round differently from one it replaces.) Offline, so that the cabinet's response is
// built at the block it is needed in.
TEST(Chain, AStateRestoredAfterPrepareRendersAsOneRestoredBefore)
{
    constexpr double kRate = 48000.0;
    constexpr int kBlock = 256;
    const int presets = static_cast<int>(getFactoryPresets().size());
    const auto riff = velvane::host::makeRiff(kRate, 1.0);
    const juce::File fixtures(VELVANE_CAPTURE_FIXTURES);
    const juce::File wavenet = fixtures.getChildFile("wavenet_a2.nam");
    const juce::File linear = fixtures.getChildFile("linear_direct.nam");
    using Settings = std::vector<std::pair<juce::String, float>>;
    // `capture`, when given, is loaded as a finished load would (the cabinet switch stays).
    auto stateOf = [](int preset, const Settings& settings, int quality, bool bypassed, bool chooseCapture,
                      const juce::File* capture) {
        VelvaneProcessor p;
        p.applyFactoryPreset(preset);
        for (const auto& [id, value] : settings)
            setPlain(p, id, value);
        setPlain(p, ParamIDs::quality, static_cast<float>(quality));
        setPlain(p, ParamIDs::bypass, bypassed ? 1.0f : 0.0f);
        if (chooseCapture)
            setPlain(p, ParamIDs::amp, 5.0f);
        if (capture != nullptr)
        {
            juce::String error;
            auto loaded = oanam::loadCaptureFromFile(capture->getFullPathName(), 48000.0, error);
            EXPECT_NE(loaded, nullptr) << error;
            p.captureSlot.install(std::move(loaded), false);
        }
        juce::MemoryBlock state;
        p.getStateInformation(state);
        return state;
    };
    enum class Restore
    {
        beforePrepare,
        afterPrepare,
        // Before, then a block of silence and a prepare again: the capture already played
        // when the instance was prepared.
        beforeAnEarlierPlay
    };
    // The render, and the latency the host was told before its first block.
    struct Render
    {
        juce::AudioBuffer<float> audio;
        int latency;
    };
    auto render = [&](const juce::MemoryBlock& held, const juce::MemoryBlock& state, Restore restore) {
        VelvaneProcessor p;
        p.setNonRealtime(true);
        useLayout(p, 2, 2);
        p.setStateInformation(held.getData(), static_cast<int>(held.getSize()));
        if (restore != Restore::afterPrepare)
            p.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        p.prepareToPlay(kRate, kBlock);
        if (restore == Restore::afterPrepare)
            p.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        if (restore == Restore::beforeAnEarlierPlay)
        {
            juce::AudioBuffer<float> silence(2, kBlock);
            silence.clear();
            run(p, silence, kBlock);
            p.prepareToPlay(kRate, kBlock);
        }
        Render out { juce::AudioBuffer<float>(2, riff.getNumSamples() + static_cast<int>(0.5 * kRate)),
                     p.getLatencySamples() };
        out.audio.clear();
        for (int ch = 0; ch < 2; ++ch)
            out.audio.copyFrom(ch, 0, riff, 0, 0, riff.getNumSamples());
        run(p, out.audio, kBlock);
        // The latency the chain had, as the timer reports it.
        p.reportLatencyToHost();
        EXPECT_EQ(out.latency, p.getLatencySamples()) << "the latency told before the first block";
        return out;
    };
    struct Row
    {
        int preset;
        const juce::File* capture; // restored, with the amp on CAPTURE
        const juce::File* held;    // the capture the instance holds
        Settings settings;         // on top of the preset
    };
    std::vector<Row> rows;
    for (int i = 0; i < presets; ++i)
        rows.push_back({ i, nullptr, nullptr, {} });
    rows.push_back({ 3, &wavenet, nullptr, {} });
    rows.push_back({ 3, &wavenet, &linear, {} });
    rows.push_back({ 3, nullptr, &wavenet, {} });
    rows.push_back({ 0, nullptr, nullptr,
                     { { ParamIDs::modOn, 1.0f },      { ParamIDs::detuneOn, 1.0f },     { ParamIDs::delayOn, 1.0f },
                       { ParamIDs::reverbOn, 1.0f },   { ParamIDs::vhsOn, 1.0f },        { ParamIDs::gain, 9.0f },
                       { ParamIDs::treble, 1.0f },     { ParamIDs::highCut, 3000.0f },   { ParamIDs::lowCut, 250.0f },
                       { ParamIDs::micPos, 90.0f },    { ParamIDs::modDepth, 9.0f },     { ParamIDs::modMix, 80.0f },
                       { ParamIDs::detuneDelay, 40.0f }, { ParamIDs::reverbSize, 10.0f }, { ParamIDs::reverbPre, 150.0f },
                       { ParamIDs::delayMod, 8.0f },   { ParamIDs::vhsWobble, 9.0f } } });
    for (const auto& row : rows)
    {
        const int i = row.preset;
        const auto name = "preset " + std::to_string(i) + (row.capture ? " with a capture" : "")
                          + (row.held ? " over a capture" : "") + (row.settings.empty() ? "" : " and settings");
        SCOPED_TRACE(name);
        const auto state = stateOf(i, row.settings, i % 3, false, row.capture != nullptr, row.capture);
        const auto other = stateOf((i + 1) % presets, {}, (i + 1) % 3, true, true, row.held);
        const auto before = render(other, state, Restore::beforePrepare);
        const auto after = render(other, state, Restore::afterPrepare);
        EXPECT_GT(before.audio.getMagnitude(0, 0, before.audio.getNumSamples()), 1e-3f) << "plays nothing";
        EXPECT_EQ(velvane::test::largestDifference(before.audio, after.audio), 0.0);
        EXPECT_EQ(before.latency, after.latency);
        if (row.capture != nullptr)
        {
            EXPECT_EQ(velvane::test::largestDifference(before.audio,
                                                       render(other, state, Restore::beforeAnEarlierPlay).audio),
                      0.0)
                << "the capture fades in";
        }
    }
}

// Every knob glides to exactly where it was sent: once the glide is over, the chain
// plays as one whose knob sat there from the start. Every continuous parameter with
// every section on, moved in silence (so that the sections' states hold nothing of the
// glide's path) and then heard on a tone, bit for bit against an instance prepared at
// the target. Each knob twice, down and up, to settings that a glide whose steps round
// to nothing would stall short of (the echo's mix at 0.25 and 0.8 did), each move
// starting where the section already plays. The knobs that set a rate (the two LFOs'
// and the detune's pitch, which is the rate of its read heads) are not among them: a
// rate that glides moves a phase for good, so what follows differs by that phase
// whatever the glide; they glide as the other straight ramps here do.
TEST(Chain, EveryGlideLandsOnItsTarget)
{
    constexpr double kRate = 48000.0;
    constexpr int kBlock = 64;
    const int moveAt = static_cast<int>(0.1 * kRate) / kBlock * kBlock;
    // The slowest glide, the reverb's room, is within a hundred-thousandth of its target
    // in less than 4 s.
    const int toneAt = static_cast<int>(4.5 * kRate);
    const int total = toneAt + static_cast<int>(0.3 * kRate);
    const std::pair<float, float> moves[] = { { 0.05f, 0.25f }, { 1.0f, 0.8f } };

    auto play = [&](const juce::String& id, float startAt, float target) {
        VelvaneProcessor p;
        p.setNonRealtime(true);
        useLayout(p, 2, 2);
        for (const auto* on : { &ParamIDs::gateOn, &ParamIDs::octOn, &ParamIDs::compOn, &ParamIDs::swellOn,
                                &ParamIDs::cabOn, &ParamIDs::modOn, &ParamIDs::tremOn, &ParamIDs::detuneOn,
                                &ParamIDs::delayOn, &ParamIDs::reverbOn, &ParamIDs::vhsOn })
            setPlain(p, *on, 1.0f);
        auto* param = p.valueTreeState.getParameter(id);
        param->setValueNotifyingHost(startAt);
        p.prepareToPlay(kRate, kBlock);
        juce::AudioBuffer<float> audio(2, total);
        audio.clear();
        velvane::test::SteadySine tone;
        juce::AudioBuffer<float> toneView(audio.getArrayOfWritePointers(), 2, toneAt, total - toneAt);
        tone.fill(toneView);
        juce::MidiBuffer midi;
        for (int start = 0; start < total; start += kBlock)
        {
            if (start == moveAt)
                param->setValueNotifyingHost(target);
            juce::AudioBuffer<float> view(audio.getArrayOfWritePointers(), 2, start, kBlock);
            p.processBlock(view, midi);
        }
        return audio;
    };

    VelvaneProcessor layout;
    for (auto* param : layout.getParameters())
    {
        if (param->isDiscrete() || param->isBoolean())
            continue;
        const auto id = ParamIDs::all()[param->getParameterIndex()];
        if (id == ParamIDs::modRate || id == ParamIDs::tremRate || id == ParamIDs::detuneCents)
            continue;
        for (const auto& [from, to] : moves)
        {
            auto glided = play(id, from, to);
            auto sat = play(id, to, to);
            EXPECT_GT(sat.getMagnitude(0, toneAt, total - toneAt), 1e-4f) << id;
            juce::AudioBuffer<float> heardGlided(glided.getArrayOfWritePointers(), 2, toneAt, total - toneAt);
            juce::AudioBuffer<float> heardSat(sat.getArrayOfWritePointers(), 2, toneAt, total - toneAt);
            EXPECT_EQ(velvane::test::largestDifference(heardGlided, heardSat), 0.0)
                << id << " from " << from << " to " << to << " (normalised)";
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

// A new oversampling factor waits for the amp stage to fade out, and the chunk that
// fades it ends where it falls silent: with long host blocks the amp is silent for a
// moment (the quietest parts of its fade out and in, 50 ms each way, and the new
// oversamplers' warm-up), not for the rest of the block.
TEST(Chain, QualityChangeSilencesTheAmpOnlyForAMoment)
{
    const int block = 4096;
    VelvaneProcessor p;
    setPlain(p, ParamIDs::cabOn, 0.0f);
    setPlain(p, ParamIDs::gateOn, 0.0f);
    p.prepareToPlay(48000.0, block);
    velvane::test::ToneThroughProcessor tone(p, block);
    const auto& audio = tone.block;
    for (int k = 0; k < 6; ++k)
        tone.play();
    const float steady = audio.getMagnitude(0, 0, block);
    setPlain(p, ParamIDs::quality, 2.0f);
    tone.play();
    EXPECT_EQ(p.getOversamplingIndex(), 2);
    int quiet = 0;
    for (int i = 0; i < block; ++i)
        quiet += std::abs(audio.getSample(0, i)) < 0.01f * steady ? 1 : 0;
    EXPECT_GT(quiet, 0);
    EXPECT_LT(quiet, 576); // 12 ms
}

// A state restored while a note plays (a host recalling a snapshot) that changes the
// voicing and the oversampling factor at once: one fade, in which the new voicing warms
// up as long as it does alone, as clean as either change on its own. On the low E string,
// as the plug-in starts (its gain, the cabinet on), host blocks of one sample and of 512.
TEST(Chain, AStateRestoredWhilePlayingChangesVoicingAndFactorInOneFade)
{
    constexpr double kRate = 48000.0;
    const struct
    {
        int from, to;
    } voicings[] = { { 3, 2 }, { 0, 2 }, { 2, 4 } }; // STATIC, GLASS, CHROME to CHROME and LASER
    for (const auto& [from, to] : voicings)
        for (const int block : { 1, 512 })
        {
            juce::MemoryBlock state;
            {
                VelvaneProcessor target;
                setPlain(target, ParamIDs::amp, static_cast<float>(to));
                setPlain(target, ParamIDs::quality, 0.0f);
                target.getStateInformation(state);
            }
            VelvaneProcessor p;
            p.setNonRealtime(true);
            useLayout(p, 2, 2);
            setPlain(p, ParamIDs::amp, static_cast<float>(from));
            setPlain(p, ParamIDs::quality, 1.0f);
            p.prepareToPlay(kRate, block);
            const int restoreAt = static_cast<int>(1.5 * kRate) / block * block;
            const int half = static_cast<int>(0.5 * kRate);
            juce::AudioBuffer<float> audio(2, restoreAt + 3 * half);
            velvane::test::SteadySine tone;
            tone.frequency = 82.0;
            tone.fill(audio);
            juce::MidiBuffer midi;
            for (int start = 0; start < audio.getNumSamples(); start += block)
            {
                if (start == restoreAt)
                    p.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
                juce::AudioBuffer<float> view(audio.getArrayOfWritePointers(), 2, start,
                                              std::min(block, audio.getNumSamples() - start));
                p.processBlock(view, midi);
            }
            EXPECT_EQ(p.getOversamplingIndex(), 0);
            velvane::test::Steady steady;
            steady.include(audio, restoreAt - half, restoreAt);
            steady.include(audio, audio.getNumSamples() - half, audio.getNumSamples());
            const auto change = velvane::test::judge(audio, restoreAt, restoreAt + half, steady);
            const auto name = juce::String(from) + " -> " + juce::String(to) + ", block " + juce::String(block);
            RecordProperty(name.toStdString(), change.text().toStdString());
            EXPECT_TRUE(change.clean()) << name << ": " << change.text();
        }
}

// A capture plays on through changes of the oversampling factor, the second asked for
// while its input still moves over from the first (which then waits for it): no click,
// no burst, and the factor ends where it was last asked to be. A low and a high tone
// (where the oversamplers' latencies lie further apart in phase), host blocks of one
// sample and of 64.
TEST(Chain, ACapturePlaysOnThroughQuickFactorChanges)
{
    constexpr double kRate = 48000.0;
    const juce::File capture = juce::File(VELVANE_CAPTURE_FIXTURES).getChildFile("wavenet_a2.nam");
    for (const double frequency : { 110.0, 1760.0 })
        for (const int block : { 1, 64 })
    {
        VelvaneProcessor p;
        p.setNonRealtime(true);
        useLayout(p, 2, 2);
        setPlain(p, ParamIDs::amp, 5.0f);
        setPlain(p, ParamIDs::cabOn, 0.0f);
        juce::String error;
        auto loaded = oanam::loadCaptureFromFile(capture.getFullPathName(), kRate, error);
        ASSERT_NE(loaded, nullptr) << error;
        p.captureSlot.install(std::move(loaded), false);
        p.prepareToPlay(kRate, block);
        const int first = static_cast<int>(1.0 * kRate) / block * block;
        const int half = static_cast<int>(0.5 * kRate);
        // The second change comes once the amp has faded out and the capture's input
        // has begun to move over, the third while it still moves.
        auto blockAfter = [block](double seconds) { return (static_cast<int>(seconds * kRate) + block - 1) / block * block; };
        const int changes[] = { first, first + blockAfter(0.017), first + blockAfter(0.021) };
        const float factors[] = { 0.0f, 2.0f, 1.0f };
        juce::AudioBuffer<float> audio(2, first + 3 * half);
        velvane::test::SteadySine tone;
        tone.frequency = frequency;
        tone.fill(audio);
        juce::MidiBuffer midi;
        for (int start = 0; start < audio.getNumSamples(); start += block)
        {
            for (int k = 0; k < 3; ++k)
                if (start == changes[k])
                    setPlain(p, ParamIDs::quality, factors[k]);
            juce::AudioBuffer<float> view(audio.getArrayOfWritePointers(), 2, start,
                                          std::min(block, audio.getNumSamples() - start));
            p.processBlock(view, midi);
        }
        const auto name = juce::String(frequency, 0) + " Hz, block " + juce::String(block);
        EXPECT_EQ(p.getOversamplingIndex(), 1) << name;
        velvane::test::Steady steady;
        steady.include(audio, first - half, first);
        steady.include(audio, audio.getNumSamples() - half, audio.getNumSamples());
        const auto changed = velvane::test::judge(audio, first, first + half, steady);
        RecordProperty(name.toStdString(), changed.text().toStdString());
        EXPECT_TRUE(changed.clean()) << name << ": " << changed.text();
        EXPECT_TRUE(velvane::test::finiteAndNormal(audio)) << name;
    }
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
} // namespace
