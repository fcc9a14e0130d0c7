// The octave, compressor, swell, modulation, detune, echo, reverb and tape sections in
// the chain.
#include "AllocationCounter.h"
#include "JuceTestSupport.h"
#include "ProcessorTestSupport.h"
#include "plugin/ParamIDs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

namespace
{
using velvane::test::processInBlocks;
using velvane::test::setPlain;

using Settings = std::vector<std::pair<juce::String, float>>;

struct Section
{
    const char* name;
    Settings on; // switches the section on with settings that show it off
};

const std::vector<Section>& sections()
{
    static const std::vector<Section> list = {
        { "octave", { { ParamIDs::octOn, 1.0f }, { ParamIDs::octLevel, 100.0f } } },
        { "compressor", { { ParamIDs::compOn, 1.0f }, { ParamIDs::compSustain, 8.0f } } },
        { "swell", { { ParamIDs::swellOn, 1.0f }, { ParamIDs::swellRise, 40.0f } } },
        { "chorus", { { ParamIDs::modOn, 1.0f }, { ParamIDs::modMix, 100.0f } } },
        { "flanger", { { ParamIDs::modOn, 1.0f }, { ParamIDs::modMode, 1.0f }, { ParamIDs::modDepth, 9.0f } } },
        { "detune", { { ParamIDs::detuneOn, 1.0f }, { ParamIDs::detuneMix, 100.0f } } },
        { "echo", { { ParamIDs::delayOn, 1.0f }, { ParamIDs::delayTime, 120.0f }, { ParamIDs::delayFeedback, 60.0f },
                    { ParamIDs::delayMix, 60.0f } } },
        { "analog ping-pong synced echo",
          { { ParamIDs::delayOn, 1.0f }, { ParamIDs::delayAnalog, 1.0f }, { ParamIDs::delayPing, 1.0f },
            { ParamIDs::delaySync, 1.0f }, { ParamIDs::delayDivision, 7.0f }, { ParamIDs::delayFeedback, 90.0f },
            { ParamIDs::delayMod, 10.0f } } },
        { "plate reverb", { { ParamIDs::reverbOn, 1.0f }, { ParamIDs::reverbMix, 100.0f } } },
        { "gated reverb",
          { { ParamIDs::reverbOn, 1.0f }, { ParamIDs::reverbMode, 2.0f }, { ParamIDs::reverbSize, 10.0f },
            { ParamIDs::reverbPre, 200.0f } } },
        // No noise, so that silence stays silent; wear 3 has no random faults.
        { "tape", { { ParamIDs::vhsOn, 1.0f }, { ParamIDs::vhsNoise, 0.0f }, { ParamIDs::vhsWobble, 10.0f } } },
    };
    return list;
}

void applySettings(VelvaneProcessor& p, const Settings& settings)
{
    for (const auto& [id, value] : settings)
        setPlain(p, id, value);
}

// Every section on, the modulation and echo in one of their two characters each.
Settings everySection(bool flangerAndAnalogEcho)
{
    Settings all;
    for (const auto& s : sections())
    {
        const bool flangerOrAnalog = juce::String(s.name) == "flanger" || juce::String(s.name).startsWith("analog");
        const bool chorusOrDigital = juce::String(s.name) == "chorus" || juce::String(s.name) == "echo";
        if ((flangerOrAnalog && !flangerAndAnalogEcho) || (chorusOrDigital && flangerAndAnalogEcho))
            continue;
        all.insert(all.end(), s.on.begin(), s.on.end());
    }
    return all;
}

// Plucked notes on the low strings with soft 4 ms attacks: smooth enough that a step
// in the output stands out.
juce::AudioBuffer<float> notes(double rate, double seconds)
{
    const int total = static_cast<int>(seconds * rate);
    juce::AudioBuffer<float> b(2, total);
    b.clear();
    const double pitches[] = { 82.41, 110.0, 146.83, 98.0, 123.47 };
    for (int k = 0; k * 0.25 < seconds; ++k)
    {
        const double f = pitches[k % 5];
        const int start = static_cast<int>(k * 0.25 * rate);
        for (int i = 0; start + i < total; ++i)
        {
            const double t = i / rate;
            const double attack = t < 0.004 ? 0.5 - 0.5 * std::cos(std::numbers::pi * t / 0.004) : 1.0;
            const double v = 0.3 * attack * std::exp(-t / 0.4)
                             * (std::sin(2.0 * std::numbers::pi * f * t) + 0.3 * std::sin(4.0 * std::numbers::pi * f * t));
            for (int ch = 0; ch < 2; ++ch)
                b.getWritePointer(ch)[start + i] += static_cast<float>(v);
        }
    }
    return b;
}

float largestStep(const juce::AudioBuffer<float>& b)
{
    float step = 0.0f;
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 1; i < b.getNumSamples(); ++i)
            step = std::max(step, std::abs(b.getSample(ch, i) - b.getSample(ch, i - 1)));
    return step;
}
} // namespace

TEST(EffectSections, SilenceGivesExactSilence)
{
    for (bool variant : { false, true })
    {
        VelvaneProcessor p;
        applySettings(p, everySection(variant));
        p.prepareToPlay(44100.0, 256);
        juce::AudioBuffer<float> audio(2, 44100 * 2);
        audio.clear();
        processInBlocks(p, audio, 256);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ(audio.getMagnitude(ch, 0, audio.getNumSamples()), 0.0f) << variant;
    }
}

// Blocks twice the prepared size, sections switching, characters changing and a host
// tempo that jumps (also to values a host should never send): no allocation, and the
// output stays finite and normal.
TEST(EffectSections, ProcessBlockNeverAllocates)
{
    VelvaneProcessor p;
    velvane::test::TempoPlayHead head;
    p.setPlayHead(&head);
    applySettings(p, everySection(false));
    p.prepareToPlay(48000.0, 256);
    const auto input = notes(48000.0, 6.0);
    auto audio = input;
    const double tempos[] = { 120.0, 0.0, std::numeric_limits<double>::quiet_NaN(), 400.0, -5.0, 1e9, 20.0, 133.0 };
    const Settings variants[2] = { everySection(false), everySection(true) };
    juce::MidiBuffer midi;
    velvane::test::ScopedAllocationCheck check;
    for (int start = 0, k = 0; start + 512 <= audio.getNumSamples(); start += 512, ++k)
    {
        if (k % 25 == 10)
            applySettings(p, variants[k % 50 == 10 ? 1 : 0]);
        if (k % 25 == 20)
            setPlain(p, sections()[(size_t) (k / 25) % sections().size()].on[0].first, 0.0f);
        head.bpm = tempos[k % 8];
        juce::AudioBuffer<float> view(audio.getArrayOfWritePointers(), 2, start, 512);
        p.processBlock(view, midi);
    }
    EXPECT_EQ(check.count(), 0u);
    EXPECT_TRUE(velvane::test::finiteAndNormal(audio));
    EXPECT_GT(audio.getMagnitude(0, 0, audio.getNumSamples()), 0.01f);
}

// Each section switched on and off twice while notes play: no sample-to-sample step
// much larger than those of the renders with the section always off or always on
// (a crossfade between the two may add their steps up a little, a click far more).
TEST(EffectSections, SwitchingIsClickFree)
{
    const double rate = 48000.0;
    const auto input = notes(rate, 3.0);
    for (const auto& section : sections())
    {
        auto render = [&](int mode) { // 0 off, 1 on, 2 switching
            VelvaneProcessor p;
            setPlain(p, ParamIDs::cabOn, 0.0f);
            if (mode == 1)
                applySettings(p, section.on);
            p.prepareToPlay(rate, 512);
            auto audio = input;
            juce::MidiBuffer midi;
            for (int start = 0; start < audio.getNumSamples(); start += 512)
            {
                if (mode == 2)
                {
                    const double t = start / rate;
                    if (t >= 0.4 && t < 1.1)
                        applySettings(p, section.on);
                    else if (t >= 1.1 && t < 1.7)
                        setPlain(p, section.on[0].first, 0.0f);
                    else if (t >= 1.7 && t < 2.3)
                        applySettings(p, section.on);
                    else if (t >= 2.3)
                        setPlain(p, section.on[0].first, 0.0f);
                }
                juce::AudioBuffer<float> view(audio.getArrayOfWritePointers(), 2, start,
                                              std::min(512, audio.getNumSamples() - start));
                p.processBlock(view, midi);
            }
            return audio;
        };
        const float off = largestStep(render(0)), on = largestStep(render(1)), switching = largestStep(render(2));
        EXPECT_LE(switching, 1.25f * std::max(off, on)) << section.name << ": off " << off << ", on " << on;
    }
}

// A section switched on in the same block as new settings starts on them: it sounds
// exactly as it does with those settings given while it was off, a block earlier,
// rather than gliding or fading from the settings it had while silent (the reverb's
// room would glide for a second). Each section with knobs, and modes where it has them.
TEST(EffectSections, ASectionSwitchedOnStartsOnItsNewSettings)
{
    using namespace ParamIDs;
    struct Start
    {
        const juce::String& on;
        Settings settings;
    };
    const std::vector<Start> starts = {
        { octOn, { { octLevel, 100.0f }, { octTone, 9.0f } } },
        // Not the attack: the compressor's detector follows the signal while it is off.
        { compOn, { { compSustain, 9.0f }, { compLevel, 6.0f } } },
        { swellOn, { { swellRise, 100.0f }, { swellSens, -30.0f } } },
        { modOn, { { modMode, 1.0f }, { modRate, 4.0f }, { modDepth, 9.0f } } },
        { tremOn, { { tremRate, 9.0f }, { tremShape, 9.0f }, { tremStereo, 1.0f } } },
        { detuneOn, { { detuneCents, 25.0f }, { detuneDelay, 40.0f } } },
        { delayOn, { { delayAnalog, 1.0f }, { delayFeedback, 70.0f }, { delayTone, 2.0f } } },
        { reverbOn, { { reverbMode, 2.0f }, { reverbSize, 2.0f }, { reverbTone, 8.0f } } },
        { vhsOn, { { vhsNoise, 0.0f }, { vhsWobble, 9.0f } } },
        { cabOn, { { micPos, 90.0f } } },
    };
    const double rate = 48000.0;
    const int block = 256, switchBlock = 40;
    const auto input = notes(rate, 1.0);
    for (const auto& start : starts)
    {
        // The settings a block before the switch, with it, or the section never on.
        auto render = [&](bool settingsEarly, bool switchOn = true) {
            VelvaneProcessor p;
            setPlain(p, cabOn, 0.0f);
            p.prepareToPlay(rate, block);
            auto audio = input;
            juce::MidiBuffer midi;
            for (int b = 0; b * block < audio.getNumSamples(); ++b)
            {
                if (b == (settingsEarly ? switchBlock - 1 : switchBlock))
                    applySettings(p, start.settings);
                if (b == switchBlock && switchOn)
                    setPlain(p, start.on, 1.0f);
                juce::AudioBuffer<float> view(audio.getArrayOfWritePointers(), 2, b * block,
                                              std::min(block, audio.getNumSamples() - b * block));
                p.processBlock(view, midi);
            }
            return audio;
        };
        const auto early = render(true), atOnce = render(false);
        EXPECT_GT(velvane::test::largestDifference(early, render(true, false)), 0.01) << start.on << " is heard";
        EXPECT_EQ(velvane::test::largestDifference(early, atOnce), 0.0) << start.on;
    }
}

// The chain's state does not depend on how the host cuts the audio into blocks.
TEST(EffectSections, HostBlockSizeDoesNotChangeTheOutput)
{
    const auto input = notes(48000.0, 1.5);
    for (bool variant : { false, true })
    {
        juce::AudioBuffer<float> reference;
        for (int block : { 512, 1, 37, 100, 512 * 3 })
        {
            VelvaneProcessor p;
            applySettings(p, everySection(variant));
            setPlain(p, ParamIDs::cabOn, 0.0f);
            p.prepareToPlay(48000.0, 512);
            auto audio = input;
            processInBlocks(p, audio, block);
            if (reference.getNumSamples() == 0)
                reference = audio;
            else
                EXPECT_LE(velvane::test::largestDifference(audio, reference), 1e-6) << variant << " block " << block;
        }
    }
}

// A synced echo follows the host's tempo, clamped to 20..400 beats a minute; a tempo
// that is not a number keeps the last one. The echo is the difference between renders
// with the section on and off: the chain's response to an impulse, once more, later.
TEST(EffectSections, SyncedEchoFollowsTheHostTempo)
{
    const double rate = 48000.0;
    const struct
    {
        double bpm;
        int expectedDelay; // samples, for a quarter note
    } cases[] = { { 120.0, 24000 }, { 400.0, 7200 }, { 0.0, 124824 }, { -60.0, 124824 },
                  { std::numeric_limits<double>::quiet_NaN(), 24000 } };
    for (const auto& c : cases)
    {
        auto render = [&](bool echo) {
            VelvaneProcessor p;
            velvane::test::TempoPlayHead head;
            head.bpm = c.bpm;
            p.setPlayHead(&head);
            // No cabinet: its response loads on a thread of its own, at its own pace, and
            // would make the two renders differ by more than the echo.
            applySettings(p, { { ParamIDs::gateOn, 0.0f }, { ParamIDs::gain, 2.0f }, { ParamIDs::cabOn, 0.0f } });
            if (echo)
                applySettings(p, { { ParamIDs::delayOn, 1.0f }, { ParamIDs::delaySync, 1.0f }, { ParamIDs::delayDivision, 2.0f },
                           { ParamIDs::delayFeedback, 0.0f }, { ParamIDs::delayMod, 0.0f }, { ParamIDs::delayMix, 100.0f } });
            p.prepareToPlay(rate, 512);
            juce::AudioBuffer<float> audio(2, 130000);
            audio.clear();
            audio.setSample(0, 1000, 1.0f);
            audio.setSample(1, 1000, 1.0f);
            processInBlocks(p, audio, 512);
            return audio;
        };
        const auto dry = render(false);
        auto wet = render(true);
        std::vector<float> echo;
        for (int i = 0; i < wet.getNumSamples(); ++i)
            echo.push_back(wet.getSample(0, i) - dry.getSample(0, i));
        const auto loudest = [](const float* x, int n) {
            return static_cast<int>(std::max_element(x, x + n, [](float a, float b) { return std::abs(a) < std::abs(b); }) - x);
        };
        EXPECT_EQ(loudest(echo.data(), (int) echo.size()) - loudest(dry.getReadPointer(0), dry.getNumSamples()),
                  c.expectedDelay)
            << c.bpm;
    }
}

// A host position that is not a number is ignored: the synced tremolo keeps its phase
// and the synced echo the last tempo, and the output stays clean.
TEST(EffectSections, HostPositionThatIsNotANumberIsIgnored)
{
    VelvaneProcessor p;
    velvane::test::TempoPlayHead head;
    p.setPlayHead(&head);
    applySettings(p, { { ParamIDs::tremOn, 1.0f }, { ParamIDs::tremSync, 1.0f }, { ParamIDs::delayOn, 1.0f },
                       { ParamIDs::delaySync, 1.0f } });
    p.prepareToPlay(48000.0, 256);
    auto audio = notes(48000.0, 2.0);
    juce::MidiBuffer midi;
    for (int start = 0, k = 0; start < audio.getNumSamples(); start += 256, ++k)
    {
        head.ppq = k % 3 == 1 ? std::numeric_limits<double>::quiet_NaN() : k * 256 / 24000.0;
        head.bpm = k % 4 == 2 ? std::numeric_limits<double>::quiet_NaN() : 120.0;
        juce::AudioBuffer<float> view(audio.getArrayOfWritePointers(), 2, start, std::min(256, audio.getNumSamples() - start));
        p.processBlock(view, midi);
    }
    EXPECT_TRUE(velvane::test::finiteAndNormal(audio));
    EXPECT_GT(audio.getMagnitude(0, 48000, 48000), 0.01f);
}

// The compressor's gain reduction reaches the read-out while it runs, and 0 once it
// has stopped.
TEST(EffectSections, CompressorDrivesTheGainReductionReadOut)
{
    VelvaneProcessor p;
    applySettings(p, { { ParamIDs::compOn, 1.0f }, { ParamIDs::compSustain, 10.0f } });
    p.prepareToPlay(48000.0, 480);
    auto audio = notes(48000.0, 0.5);
    processInBlocks(p, audio, 480);
    EXPECT_GT(p.gainReductionDb.load(), 10.0f);
    setPlain(p, ParamIDs::compOn, 0.0f);
    auto more = notes(48000.0, 0.5);
    processInBlocks(p, more, 480);
    EXPECT_EQ(p.gainReductionDb.load(), 0.0f);
}

// The tape's light: vhsRunning while the section runs, the tape's activity (0.15 x wear
// without faults) meanwhile, both cleared once the section has stopped.
TEST(EffectSections, TapeReadOutsFollowTheSection)
{
    VelvaneProcessor p;
    setPlain(p, ParamIDs::vhsOn, 1.0f); // wear 3: no random faults
    p.prepareToPlay(48000.0, 480);
    EXPECT_FALSE(p.vhsRunning.load());
    auto audio = notes(48000.0, 0.1);
    processInBlocks(p, audio, 480);
    EXPECT_TRUE(p.vhsRunning.load());
    EXPECT_FLOAT_EQ(p.getTapeActivity(), 0.15f * 0.3f);
    setPlain(p, ParamIDs::vhsAmount, 10.0f);
    for (int k = 0; k < 20 && p.getTapeActivity() <= 0.15f; ++k)
        processInBlocks(p, audio, 480);
    EXPECT_GT(p.getTapeActivity(), 0.15f); // a fault has happened
    setPlain(p, ParamIDs::vhsOn, 0.0f);
    auto more = notes(48000.0, 0.5);
    processInBlocks(p, more, 480);
    EXPECT_FALSE(p.vhsRunning.load());
    EXPECT_EQ(p.getTapeActivity(), 0.0f);
}

// A reverb or tape whose mix is turned to 0 fades out, stops and is reset: from then on
// the output is exactly that of a chain with the section switched off.
TEST(EffectSections, ReverbAndTapeAtZeroMixSoundLikeSwitchedOff)
{
    const struct
    {
        const juce::String& on;
        const juce::String& mix;
    } cases[] = { { ParamIDs::reverbOn, ParamIDs::reverbMix }, { ParamIDs::vhsOn, ParamIDs::vhsMix } };
    const auto input = notes(48000.0, 1.0);
    for (const auto& c : cases)
    {
        VelvaneProcessor on, off;
        setPlain(on, c.on, 1.0f);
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
                setPlain(on, c.mix, 0.0f);
            juce::AudioBuffer<float> viewA(a.getArrayOfWritePointers(), 2, start, 240);
            juce::AudioBuffer<float> viewB(b.getArrayOfWritePointers(), 2, start, 240);
            on.processBlock(viewA, midi);
            off.processBlock(viewB, midi);
        }
        EXPECT_GT(velvane::test::largestDifference(a, b), 0.01) << c.on;
        juce::AudioBuffer<float> laterA(a.getArrayOfWritePointers(), 2, 24000, 24000);
        juce::AudioBuffer<float> laterB(b.getArrayOfWritePointers(), 2, 24000, 24000);
        EXPECT_EQ(velvane::test::largestDifference(laterA, laterB), 0.0) << c.on; // 300 ms after
        EXPECT_FALSE(on.vhsRunning.load());
    }
}

namespace
{
// Loudest 2 ms of the output's second difference over [begin, end): a step stands out
// far above a smooth signal's, while the bend at the start of a fade does not.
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
} // namespace

// The reverb and the tape start from empty delay lines. A steady low tone (where the
// second difference is small) shows that switching them on and off adds no step: not
// from the mix, and not from a ring that took in the playing signal as a step.
TEST(EffectSections, ReverbAndTapeSwitchWithoutSteps)
{
    for (const auto* id : { &ParamIDs::reverbOn, &ParamIDs::vhsOn })
    {
        VelvaneProcessor p;
        applySettings(p, { { ParamIDs::gain, 1.0f }, { ParamIDs::vhsNoise, 0.0f }, { ParamIDs::reverbMix, 100.0f } });
        p.prepareToPlay(48000.0, 256);
        const int second = 48000;
        juce::AudioBuffer<float> audio(2, 4 * second);
        for (int i = 0; i < audio.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                audio.setSample(ch, i, 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 110.0 * i / 48000.0)));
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

// At 192 kHz in 64-sample blocks, with every section that keeps state running and its
// rings full of signal, a preset change ("Default") stops them all. No block allocates,
// and no block clears a ring in one go: what a block changes in a ring's memory is at
// most one sample per sample processed (what a section still fading out writes). Once
// every section has stopped, every ring reads as silence, while its memory still holds
// the old signal: the resets cleared them in constant time.
TEST(EffectSections, StoppingEverySectionClearsNoRingInOneBlock)
{
    constexpr double rate = 192000.0;
    constexpr int block = 64;
    VelvaneProcessor p;
    applySettings(p, everySection(false));
    setPlain(p, ParamIDs::tremOn, 1.0f);
    p.prepareToPlay(rate, block);
    auto audio = notes(rate, 3.0); // the echo's rings hold 2.6 s
    processInBlocks(p, audio, block);

    std::vector<std::vector<float>> seen;
    p.forEachEffectRing([&](const velvane::dsp::DelayRing& ring) { seen.push_back(ring.memory()); });
    ASSERT_FALSE(seen.empty());

    p.applyFactoryPreset(0);
    auto tail = notes(rate, 0.4);
    juce::MidiBuffer midi;
    std::size_t allocations = 0;
    bool stopped = false;
    int extraBlocks = 10;
    for (int start = 0; start + block <= tail.getNumSamples() && extraBlocks > 0; start += block)
    {
        juce::AudioBuffer<float> view(tail.getArrayOfWritePointers(), 2, start, block);
        {
            velvane::test::ScopedAllocationCheck check;
            p.processBlock(view, midi);
            allocations += check.count();
        }
        std::size_t k = 0;
        stopped = true;
        p.forEachEffectRing([&](const velvane::dsp::DelayRing& ring) {
            auto& old = seen[k];
            const auto& now = ring.memory();
            std::size_t changed = 0;
            for (std::size_t i = 0; i < now.size(); ++i)
                if (std::memcmp(&now[i], &old[i], sizeof(float)) != 0)
                {
                    ++changed;
                    old[i] = now[i];
                }
            EXPECT_LE(changed, static_cast<std::size_t>(block)) << "ring " << k << ", block " << start / block;
            stopped = stopped && ring.writtenLength() == 0;
            ++k;
        });
        if (stopped)
            --extraBlocks;
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(stopped);
    std::size_t k = 0;
    p.forEachEffectRing([&](const velvane::dsp::DelayRing& ring) {
        const auto& m = ring.memory();
        EXPECT_TRUE(std::any_of(m.begin(), m.end(), [](float x) { return ! juce::exactlyEqual(x, 0.0f); })) << "ring " << k++;
    });
}
