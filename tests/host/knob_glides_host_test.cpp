// Every continuous parameter moved by a host's automation through the VST3 boundary on
// a steady 440 Hz tone at -12 dBFS (and the filters after the amp on low notes too): neither a jump across the knob's range nor a sweep
// of it reaches the output as a click, a zipper or a burst. The measure is the switch
// fades' one: the largest second difference within 100 ms of the change over the largest
// of the rougher steady sound (0.5 s at either setting, and at the settings a glide
// passes through where those sound otherwise); the burst is the peak around the change
// above the louder steady peak. A factory preset recalled by a host (every parameter
// that differs set at one instant) is judged the same way, its burst against the
// loudest steady sound the recall passes through; and processing under automation at
// blocks of one sample allocates nothing.
#include "AllocationCounter.h"
#include "ToneThroughHost.h"
#include "plugin/FactoryPresets.h"
#include "plugin/ParamIDs.h"
#include "tests/nam/model_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{
using velvane::host::ParameterChange;
using velvane::test::Combination;
using velvane::test::combinationText;
using velvane::test::kOffCycle;
using velvane::test::Figures;
using velvane::test::Player;
using velvane::test::samplesOf;
using velvane::test::Steady;

struct Setting
{
    const juce::String& id;
    float value;
};

// The rates and host block sizes. The table spreads them over its rows rather than
// multiplying it: row k plays at kCombinations[k % 8], so each appears several times.
// In table order the mic position and the two cuts fall on blocks of 64, 512 and 4,096,
// where a filter that moves with the host's blocks shows.
constexpr Combination kCombinations[] = { { 48000.0, 1 },   { 96000.0, 64 },  { 48000.0, 512 }, { 96000.0, 4096 },
                                          { 48000.0, 64 },  { 96000.0, 512 }, { 48000.0, 4096 }, { 96000.0, 1 } };

struct KnobRow
{
    std::vector<Setting> settings; // on top of the common ones
    const juce::String& id;
    // The sweep goes from `from` to `to`, the jump there and back; to `jumpTo` instead,
    // where one is given, for a knob whose jump across the whole range is no fair test.
    float from, to;
    float jumpTo = NAN;
    const char* label = nullptr; // for the control row
    // Settings on the way from `from` to `to` whose steady sound differs from either
    // end's: a glide passes through them, and the change is also judged against their
    // steady sound.
    std::vector<float> path = {};
    // A section that answers a pure tone with many resonances at once (the reverb): a
    // change of its room or of its input's timing moves them, and the sum of the
    // resonances rises while their phases move apart, whatever moves them. Such a row
    // may burst and roughen as much as the section does at its end settings when only
    // the tone's phase moves, cleanly, by half a cycle in 50 ms.
    bool resonant = false;
    // The steady tone's frequency: a low note where a glide moves a filter on the low
    // strings (a cut, the microphone position), whose phase there must follow the glide
    // without a corner where it ends.
    double frequency = 440.0;

    velvane::test::SteadySine tone() const
    {
        velvane::test::SteadySine sine;
        sine.frequency = frequency;
        return sine;
    }
};

TEST(KnobGlidesThroughTheHost, NoClickZipperOrBurstOnASteadyTone)
{
    using namespace ParamIDs;
    // The common measurement: GLASS at gain 2, cabinet and gate off.
    const std::vector<Setting> common = { { amp, 0.0f }, { gain, 2.0f }, { cabOn, 0.0f }, { gateOn, 0.0f } };
    // The tone (an envelope near -13 dB) keeps the gate open across the threshold's
    // whole range (-90 to -20 dB): the knobs must leave an open gate alone; the gate
    // closing on a note is its designed event, not a step.
    const std::vector<Setting> gate = { { gateOn, 1.0f } };
    const std::vector<Setting> octave = { { octOn, 1.0f } };
    const std::vector<Setting> compressor = { { compOn, 1.0f } };
    // The tone's start swells in once (within the lead-in); a steady note never starts
    // another swell, at any sensitivity, so the knobs must leave the open swell alone.
    const std::vector<Setting> swell = { { swellOn, 1.0f } };
    const std::vector<Setting> cabinet = { { cabOn, 1.0f } };
    const std::vector<Setting> modulation = { { modOn, 1.0f } };
    const std::vector<Setting> tremolo = { { tremOn, 1.0f } };
    const std::vector<Setting> detune = { { detuneOn, 1.0f } };
    // A short echo, so that what a change writes into its ring comes back within the
    // 100 ms watched.
    const std::vector<Setting> echo = { { delayOn, 1.0f }, { delayTime, 60.0f } };
    const std::vector<Setting> reverb = { { reverbOn, 1.0f }, { reverbMix, 50.0f } };
    // Tape wear up to 3 only: above it the tape starts random events (dropouts, stuck
    // loops) by design, which no steady state contains.
    const std::vector<Setting> tape = { { vhsOn, 1.0f }, { vhsAmount, 2.0f } };
    const std::vector<KnobRow> rows = {
        // The control: an automation point that sets the value the parameter has. It
        // splits the host's block like any other and must read about 1.
        { {}, outGain, 0, 0, NAN, "control" },
        { {}, inGain, -24, 24 },
        { {}, outGain, -24, 24 },
        { {}, gain, 0, 10 },
        { {}, bass, 0, 10 },
        { {}, mid, 0, 10 },
        { {}, treble, 0, 10 },
        { {}, presence, 0, 10 },
        { {}, depth, 0, 10 },
        { {}, master, 0, 10 },
        { gate, gateThresh, -90, -20 },
        { gate, gateRelease, 5, 500 },
        { octave, octLevel, 0, 100 },
        { octave, octDry, 0, 100 },
        { octave, octTone, 0, 10 },
        { compressor, compSustain, 0, 10 },
        { compressor, compAttack, 0.5f, 50 },
        { compressor, compLevel, -12, 12 },
        { swell, swellRise, 40, 2500 },
        { swell, swellSens, -70, -20 },
        { cabinet, micPos, 0, 100 },
        { {}, lowCut, 20, 300 },
        { {}, highCut, 2000, 20000 },
        // The rates: the sweep's phase runs on at the new rate, so the whole range is fair
        // (the faster setting's steady sound is the rougher one measured against).
        { modulation, modRate, 0.05f, 10 },
        { modulation, modDepth, 0, 10 },
        { modulation, modMix, 0, 100 },
        { tremolo, tremRate, 0.5f, 16 },
        { tremolo, tremDepth, 0, 100 },
        { tremolo, tremShape, 0, 10 },
        { detune, detuneCents, 0, 30 },
        { detune, detuneDelay, 0, 50 },
        { detune, detuneMix, 0, 100 },
        // The echo time's own 80 ms glide bends the repeats' pitch by design, the more
        // the farther it moves: a small move tests the knob, not the bend.
        { echo, delayTime, 340, 380 },
        // Feedback up to 60%: above it the repeats build up for seconds (and saturate by
        // design) before the sound is steady.
        { echo, delayFeedback, 0, 60 },
        { echo, delayTone, 0, 10 },
        { echo, delayMod, 0, 10 },
        { echo, delayMix, 0, 100 },
        // On a pure tone a reverb's level depends on where its modes fall, which the size
        // moves: steadily, sizes between the ends play as much as 3 dB louder (the wet
        // and the dry sides add or cancel), and a glide of the size passes through them.
        { reverb, reverbSize, 0, 10, NAN, nullptr, { 1, 2, 3, 4, 5, 6, 7, 8, 9 }, true },
        { reverb, reverbTone, 0, 10 },
        // The jump moves the pre-delay by 25 ms, the sweep across the whole range. The
        // pre-delay sets the phase of the wet side against the dry one, which then add or
        // cancel: the path holds pre-delays a tenth of the tone's period apart.
        { reverb, reverbPre, 15, 200, 40, nullptr,
          { 100.0f, 100.23f, 100.45f, 100.68f, 100.91f, 101.14f, 101.36f, 101.59f, 101.82f, 102.05f }, true },
        { reverb, reverbMix, 0, 100 },
        { tape, vhsAmount, 0, 3 },
        { tape, vhsWobble, 0, 10 },
        { tape, vhsNoise, 0, 10 },
        { tape, vhsMix, 0, 100 },
        // The filters after the amp, on the low E and A strings.
        { {}, lowCut, 300, 60, NAN, nullptr, {}, false, 110.0 },
        { {}, lowCut, 300, 60, NAN, nullptr, {}, false, 82.0 },
        { {}, highCut, 2000, 12000, NAN, nullptr, {}, false, 110.0 },
        { {}, highCut, 2000, 12000, NAN, nullptr, {}, false, 82.0 },
        { cabinet, micPos, 0, 100, NAN, nullptr, {}, false, 110.0 },
    };

    // Every continuous parameter of the plug-in has its row.
    {
        Player layout(kCombinations[0]);
        ASSERT_NE(layout.plugin, nullptr);
        for (auto* param : layout.plugin->getParameters())
        {
            if (param->isDiscrete() || param->isBoolean())
                continue;
            const auto id = ParamIDs::all()[param->getParameterIndex()];
            const bool listed = std::any_of(rows.begin(), rows.end(),
                                            [&](const KnobRow& row) { return row.id == id && row.label == nullptr; });
            EXPECT_TRUE(listed) << id << " has no row";
        }
    }

    std::printf("%-22s %-24s %-19s %-18s %s\n", "knob", "range", "at", "jump (ratio/dB)", "sweep (ratio/dB)");
    for (size_t k = 0; k < rows.size(); ++k)
    {
        const auto& row = rows[k];
        const auto at = kCombinations[k % std::size(kCombinations)];
        const double rate = at.rate;
        const float jumpTo = std::isnan(row.jumpTo) ? row.to : row.jumpTo;

        // A lead-in, 0.5 s steady at `from`, the jump, 1 s at `jumpTo` (its last 0.5 s
        // steady), the jump back, 0.4 s, then the sweep: a change every 10 ms for 0.5 s,
        // watched to 0.4 s after its last change. Each change is watched until the next
        // one or the next steady window, not just its first 100 ms: a glide may take
        // longer than that.
        const int lead = samplesOf(0.5, rate), half = samplesOf(0.5, rate), watch = samplesOf(0.4, rate);
        const int there = lead + half + kOffCycle;
        const int back = there + samplesOf(1.0, rate);
        const int sweep = back + samplesOf(0.4, rate);
        const int sweepSteps = 50;
        const int sweepEnd = sweep + samplesOf(0.01 * sweepSteps, rate);
        const int total = sweepEnd + watch;

        Player player(at);
        ASSERT_NE(player.plugin, nullptr);
        for (const auto* list : { &common, &row.settings })
            for (const auto& s : *list)
                ASSERT_TRUE(player.set(s.id, s.value));
        ASSERT_TRUE(player.set(row.id, row.from));
        std::vector<ParameterChange> changes = { player.change(there, row.id, jumpTo),
                                                 player.change(back, row.id, row.from) };
        for (int step = 1; step <= sweepSteps; ++step)
            changes.push_back(player.change(sweep + samplesOf(0.01 * (step - 1), rate), row.id,
                                            row.from + (row.to - row.from) * static_cast<float>(step) / sweepSteps));
        const auto output = player.play(total, changes, row.tone());

        // The row's settings with the knob held at `value`, for the steady sounds and the
        // phase moves below.
        auto holding = [&](float value) {
            auto still = std::make_unique<Player>(at);
            for (const auto* list : { &common, &row.settings })
                for (const auto& s : *list)
                    still->set(s.id, s.value);
            still->set(row.id, value);
            return still;
        };
        // The steady sound at either end: the half seconds before the two jumps, or, for
        // a row with a path (whose glide may take longer than the half second before the
        // jump back), held on their own like the path's settings.
        Steady steady;
        std::vector<float> held = row.path;
        if (row.path.empty())
        {
            steady.include(output, there - half, there);
            steady.include(output, back - half, back);
        }
        else
        {
            held.push_back(row.from);
            held.push_back(jumpTo);
        }
        for (const float value : held)
        {
            // Two seconds for the sound to settle, then its steady half second.
            const int settle = samplesOf(2.0, rate);
            const auto still = holding(value);
            ASSERT_NE(still->plugin, nullptr);
            steady.include(still->play(settle + half, {}, row.tone()), settle, settle + half);
        }
        // What the section does on its own when the tone's phase moves, at either end: the
        // allowance, never above a ratio of 3 and a burst of 6 dB.
        Figures allowed { 2.0, 1.0 };
        for (const float value : { row.from, row.to })
        {
            if (!row.resonant)
                break;
            const auto still = holding(value);
            ASSERT_NE(still->plugin, nullptr);
            auto moving = row.tone();
            moving.phaseMoveAt = there;
            moving.phaseMoveLength = samplesOf(0.05, rate);
            moving.phaseMove = 3.141592653589793;
            const auto control = still->play(back, {}, moving);
            Steady before;
            before.include(control, there - half, there);
            allowed.include(velvane::test::judge(control, there, back, before));
        }
        allowed.ratio = std::min(allowed.ratio, 3.0);
        allowed.burstDb = std::min(allowed.burstDb, 6.0);
        Figures jump = velvane::test::judge(output, there, back - half, steady);
        jump.include(velvane::test::judge(output, back, sweep, steady));
        const Figures swept = velvane::test::judge(output, sweep, total, steady);

        auto name = juce::String(row.label != nullptr ? row.label : "") + (row.label != nullptr ? " " : "") + row.id;
        if (! juce::exactlyEqual(row.frequency, 440.0))
            name << " at " << juce::String(row.frequency, 0) << " Hz";
        const auto range = juce::String(row.from) + " -> " + juce::String(row.to)
                           + (std::isnan(row.jumpTo) ? "" : " (jump " + juce::String(jumpTo) + ")");
        RecordProperty((name + " jump ratio").toStdString(), juce::String(jump.ratio, 2).toStdString());
        RecordProperty((name + " jump burst dB").toStdString(), juce::String(jump.burstDb, 1).toStdString());
        RecordProperty((name + " sweep ratio").toStdString(), juce::String(swept.ratio, 2).toStdString());
        RecordProperty((name + " sweep burst dB").toStdString(), juce::String(swept.burstDb, 1).toStdString());
        if (row.resonant)
        {
            RecordProperty((name + " allowed ratio").toStdString(), juce::String(allowed.ratio, 2).toStdString());
            RecordProperty((name + " allowed burst dB").toStdString(), juce::String(allowed.burstDb, 1).toStdString());
        }
        const auto allowance = row.resonant ? "   (phase move: " + allowed.text() + ")" : juce::String();
        std::printf("%-22s %-24s %-19s %-18s %s%s\n", name.toRawUTF8(), range.toRawUTF8(),
                    combinationText(at).toRawUTF8(), jump.text().toRawUTF8(), swept.text().toRawUTF8(),
                    allowance.toRawUTF8());
        std::fflush(stdout);

        for (const auto& setting : row.settings)
            name << ", " << setting.id << " " << setting.value;
        name << " (" << range << ", " << combinationText(at) << ")";
        EXPECT_TRUE(jump.within(allowed)) << name << ": jump " << jump.text() << ", allowed " << allowed.text();
        EXPECT_TRUE(swept.within(allowed)) << name << ": sweep " << swept.text() << ", allowed " << allowed.text();
    }
}

// The loudest steady sound of a factory preset, with the reverb's size held at `size`
// when one is given: two seconds to settle, then a whole cycle of its modulation (a
// chorus or flanger on a pure tone moves the level by several dB over its cycle), or
// half a second without one.
float loudestSteady(Combination at, int preset, float size = NAN)
{
    Player player(at);
    juce::String error;
    EXPECT_TRUE(velvane::host::applyFactoryPreset(*player.plugin, preset, error)) << error;
    if (!std::isnan(size))
        player.set(ParamIDs::reverbSize, size);
    float modulated = 0.0f, rate = 0.8f; // the modulation's defaults: off, 0.8 Hz
    for (const auto& [id, value] : getFactoryPresets()[(size_t) preset].settings)
    {
        if (id == ParamIDs::modOn)
            modulated = value;
        if (id == ParamIDs::modRate)
            rate = value;
    }
    const int settle = samplesOf(2.0, at.rate);
    const int window = samplesOf(modulated > 0.5f ? 1.0 / rate : 0.5, at.rate);
    const auto output = player.play(settle + window, {});
    return velvane::test::peakIn(output, settle, settle + window);
}

// A factory preset recalled by a host between two notes of automation: every parameter
// that differs set at one instant, inside a host block. Pairs within one amp and one
// cabinet, so that what moves is the knobs (and the sections' own switches, which
// fade); the section switches and modes are clean on their own (the switch table).
// A section the recall switches on starts on the new preset's settings: the reverb at
// its new size, the compressor with the reduction the tone calls for.
// The burst is judged against the loudest steady sound the recall passes through: each
// preset over a whole cycle of its modulation, and, where the reverb plays in both at
// different sizes, the new preset with the reverb held at sizes on the way (its room
// glides for about a second, and on a pure tone some sizes between the two ring louder
// than either end).
TEST(KnobGlidesThroughTheHost, RecallingAPresetDoesNotClick)
{
    struct Recall
    {
        int from, to;
        std::vector<float> sizes = {}; // the reverb's on the way, from the first preset's
    };
    const Recall recalls[] = {
        { 0, 1 }, // the compressor, the chorus and the reverb switched on
        { 1, 2, { 4.0f, 4.2f, 4.4f, 4.6f, 4.8f } },
        { 6, 7, { 4.0f, 3.8f, 3.6f, 3.4f, 3.2f } },
        { 12, 14 },
        { 15, 16, { 3.0f, 3.2f, 3.4f, 3.6f, 3.8f } },
    };
    std::printf("%-12s %-18s %-7s %s\n", "presets", "at", "ratio", "burst over the loudest steady sound");
    for (size_t k = 0; k < std::size(recalls); ++k)
    {
        const auto& [from, to, sizes] = recalls[k];
        const auto at = kCombinations[k % std::size(kCombinations)];
        // A second of lead-in (the echoes and the reverb fill), 0.5 s steady, the recall,
        // watched until, 1.5 s later (the glides of the reverb's room take that long),
        // 0.5 s steady again.
        const int half = samplesOf(0.5, at.rate);
        const int recall = samplesOf(1.5, at.rate) + kOffCycle;
        const int total = recall + samplesOf(2.0, at.rate);

        Player player(at);
        ASSERT_NE(player.plugin, nullptr);
        juce::String error;
        ASSERT_TRUE(velvane::host::applyFactoryPreset(*player.plugin, from, error)) << error;
        std::vector<ParameterChange> changes;
        ASSERT_TRUE(velvane::host::factoryPresetChanges(*player.plugin, to, recall, changes, error)) << error;
        const auto output = player.play(total, changes);

        Steady steady;
        steady.include(output, recall - half, recall);
        steady.include(output, total - half, total);
        const Figures change = velvane::test::judge(output, recall, total - half, steady);
        float loudest = std::max(loudestSteady(at, from), loudestSteady(at, to));
        for (const float size : sizes)
            loudest = std::max(loudest, loudestSteady(at, to, size));
        const double burstDb = juce::Decibels::gainToDecibels(velvane::test::peakIn(output, recall - 2, total - half))
                               - juce::Decibels::gainToDecibels(loudest);

        const auto name = juce::String(from) + " -> " + juce::String(to);
        RecordProperty(("preset " + name + " ratio").toStdString(), juce::String(change.ratio, 2).toStdString());
        RecordProperty(("preset " + name + " burst dB").toStdString(), juce::String(burstDb, 1).toStdString());
        std::printf("%-12s %-18s %-7.2f %+.1f dB\n", name.toRawUTF8(), combinationText(at).toRawUTF8(), change.ratio,
                    burstDb);
        std::fflush(stdout);
        EXPECT_LT(change.ratio, 2.0) << "preset " << name << " (" << combinationText(at) << ")";
        EXPECT_LT(burstDb, 1.0) << "preset " << name << " (" << combinationText(at) << ")";
    }
}

// Every section on, and each continuous parameter on its own triangle across its range,
// a step every 10 ms, the parameters a sample apart, for `total` samples.
std::vector<ParameterChange> everyKnobSwept(Player& player, int total)
{
    using namespace ParamIDs;
    for (const auto* id : { &gateOn, &octOn, &compOn, &swellOn, &cabOn, &modOn, &tremOn, &detuneOn, &delayOn, &reverbOn,
                            &vhsOn })
        player.set(*id, 1.0f);
    const int step = samplesOf(0.01, player.at.rate);
    std::vector<ParameterChange> changes;
    int automated = 0;
    for (auto* param : player.plugin->getParameters())
    {
        if (param->isDiscrete() || param->isBoolean())
            continue;
        for (int k = 1; k * step + automated < total; ++k)
        {
            const float u = std::fmod(static_cast<float>(k) / 20.0f + static_cast<float>(automated) / 44.0f, 2.0f);
            changes.push_back({ k * step + automated, param, u < 1.0f ? u : 2.0f - u });
        }
        ++automated;
    }
    EXPECT_GE(automated, 40);
    std::stable_sort(changes.begin(), changes.end(),
                     [](const ParameterChange& a, const ParameterChange& b) { return a.sample < b.sample; });
    return changes;
}

// A capture of our own (a small WaveNet) in a file, for the cases that play one.
struct TestCapture
{
    juce::TemporaryFile file { ".nam" };
    TestCapture() { EXPECT_TRUE(file.getFile().replaceWithText(juce::String::fromUTF8(nam_test::wavenet_document(3).text().c_str()))); }
    bool restoreInto(Player& player) const
    {
        juce::String error;
        const bool ok = velvane::host::restoreCapture(*player.plugin, file.getFile(), error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
};

// Every knob of the amp or of a capture swept through blocks of one sample, with a change
// of the oversampling factor half way (and, playing a capture, a switch to a built-in
// amp and back around it): processing allocates and frees nothing.
TEST(KnobGlidesThroughTheHost, AutomationAtBlocksOfOneSampleAllocatesNothing)
{
    const TestCapture capture;
    for (const bool withCapture : { false, true })
    {
        const Combination at { 48000.0, 1 };
        Player player(at);
        ASSERT_NE(player.plugin, nullptr);
        const int total = samplesOf(0.6, at.rate);
        auto changes = everyKnobSwept(player, total);
        if (withCapture)
        {
            ASSERT_TRUE(capture.restoreInto(player));
        }
        changes.push_back(player.change(total / 2, ParamIDs::quality, 2.0f));
        if (withCapture)
        {
            changes.push_back(player.change(total / 4, ParamIDs::amp, 0.0f));
            changes.push_back(player.change(total * 3 / 4, ParamIDs::amp, 5.0f));
        }
        std::stable_sort(changes.begin(), changes.end(),
                         [](const ParameterChange& a, const ParameterChange& b) { return a.sample < b.sample; });

        ASSERT_TRUE(velvane::host::prepare(*player.plugin, 2, at.rate, at.block));
        juce::AudioBuffer<float> output(2, total);
        velvane::test::SteadySine tone;
        tone.fill(output);
        juce::MidiBuffer midi;
        size_t next = 0;
        size_t allocations = 0, releases = 0;
        for (int i = 0; i < total; ++i)
        {
            for (; next < changes.size() && changes[next].sample == i; ++next)
                velvane::host::setNormalised(*changes[next].parameter, changes[next].normalised);
            juce::AudioBuffer<float> sample(output.getArrayOfWritePointers(), 2, i, 1);
            velvane::test::ScopedAllocationCheck check;
            player.plugin->processBlock(sample, midi);
            allocations += check.allocations();
            releases += check.releases();
        }
        player.plugin->releaseResources();
        EXPECT_EQ(next, changes.size());
        EXPECT_EQ(allocations, 0u) << (withCapture ? "capture" : "amp");
        EXPECT_EQ(releases, 0u) << (withCapture ? "capture" : "amp");
        EXPECT_TRUE(velvane::test::finiteAndNormal(output));
    }
}

// The same automation of every knob, with every section on, sounds the same whatever
// the host's block size: the glides move with the samples, not with the host's blocks.
// With the built-in amp and with a capture (the drive glides into the capture engine);
// every knob swept (a change every 10 ms), or every knob jumping at one instant and then
// gliding through whole host blocks of up to 4,096 samples.
TEST(KnobGlidesThroughTheHost, AutomationSoundsTheSameAtAnyBlockSize)
{
    const TestCapture capture;
    struct Case
    {
        bool withCapture;
        double rate;
        bool jump;
    };
    const Case cases[] = { { false, 48000.0, false }, { true, 48000.0, false }, { false, 48000.0, true },
                           { false, 96000.0, true },  { true, 96000.0, true } };
    for (const auto& c : cases)
    {
        const auto name = juce::String(c.withCapture ? "capture" : "amp") + ", " + juce::String(c.rate / 1000.0, 0)
                          + " kHz, " + (c.jump ? "jump" : "sweep");
        std::vector<juce::AudioBuffer<float>> outputs;
        for (const int block : { 4096, 1, 64, 333 })
        {
            Player player({ c.rate, block });
            ASSERT_NE(player.plugin, nullptr);
            const int total = samplesOf(1.0, c.rate);
            auto changes = everyKnobSwept(player, total);
            if (c.jump)
            {
                // Only the first change of each knob, all moved to the same instant.
                std::vector<ParameterChange> first;
                for (const auto& change : changes)
                    if (std::none_of(first.begin(), first.end(),
                                     [&](const ParameterChange& f) { return f.parameter == change.parameter; }))
                        first.push_back({ samplesOf(0.1, c.rate), change.parameter, 1.0f - change.normalised });
                changes = first;
            }
            if (c.withCapture)
            {
                ASSERT_TRUE(capture.restoreInto(player));
            }
            outputs.push_back(player.play(total, changes));
        }
        // What remains is rounding: the cabinet's convolution rounds differently in
        // different blocks, and so do the capture's models (far below -90 dB of the
        // loudest sample). That rounding is of much the same size whatever the level
        // of what plays, so a quiet sound (this capture peaks near -36 dBFS) brings it
        // closer to its peak: below -110 dBFS it passes as well.
        const double peak = velvane::test::peakIn(outputs[0], 0, outputs[0].getNumSamples());
        const double bound = std::max(3e-5 * peak, 3e-6);
        for (size_t k = 1; k < outputs.size(); ++k)
        {
            const double difference = velvane::test::largestDifference(outputs[0], outputs[k]);
            RecordProperty((name + ", render " + juce::String((int) k)).toStdString(),
                           juce::String(difference / peak, 10).toStdString());
            EXPECT_LT(difference, bound) << name << ", render " << k << " against blocks of 4096, peak " << peak;
        }
    }
}
} // namespace
