// The factory presets: the table itself, and applying a preset to the processor's
// parameters (the skip list, defaults for what a preset doesn't list, no changes when
// applied twice, indexes outside the list ignored).
#include "dsp/CabinetIr.h"
#include "plugin/FactoryPresets.h"
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>

namespace
{
// One row of kExpected. The rows are a second copy of the factory table, compared with it index by
// index, so a preset that is added, moved or retuned has to change in both places at the same
// position.
struct ExpectedPreset
{
    const char* category;
    const char* name;
    const char* description;
    // The values are in each parameter's own units, not normalised to 0..1. An empty text stands
    // for a preset that lists nothing, as in the Default row.
    const char* settings; // "id value, id value, ..." in list order
};

// The presets as published, one row each, settings as written in the table.
const ExpectedPreset kExpected[] = {
    { "", "Default",
      "Glass at the starting settings",
      "" },
    { "GLASS", "Cold Chorus Clean",
      "The classic wide chorus clean, lightly compressed, in a small plate.",
      "amp 0, gain 5, treble 6.2, presence 5.5, compOn 1, compSustain 4, compAttack 10, modOn 1, modRate 0.7, modDepth 5.5, modMix 50, reverbOn 1, reverbMode 0, reverbSize 4, reverbMix 18, outGain -1.7" },
    { "GLASS", "Six-String Bass",
      "An octave down for the six-string bass sound. Play melodies high on the neck.",
      "amp 0, gain 5.5, bass 4.5, treble 6, octOn 1, octLevel 85, octDry 55, octTone 3, modOn 1, modRate 0.5, modDepth 6, modMix 45, reverbOn 1, reverbMode 1, reverbSize 5, reverbMix 22, outGain 2.1" },
    { "GLASS", "Ice Arpeggios",
      "Wide detuned arpeggios with a dotted-eighth ping-pong echo.",
      "amp 0, gain 5, treble 6.5, compOn 1, compSustain 5, detuneOn 1, detuneCents 9, detuneDelay 14, detuneMix 45, delayOn 1, delaySync 1, delayDivision 4, delayFeedback 30, delayMix 22, delayPing 1, reverbOn 1, reverbSize 3, reverbMix 15, outGain -0.1" },
    { "GLASS", "Glass Swells",
      "Every note fades in like a volume pedal, into a long analog echo and a hall.",
      "amp 0, gain 5, treble 5, swellOn 1, swellRise 700, swellSens -44, modOn 1, modRate 0.4, modDepth 4, modMix 40, delayOn 1, delaySync 1, delayDivision 1, delayAnalog 1, delayMod 3, delayFeedback 45, delayMix 30, reverbOn 1, reverbMode 1, reverbSize 8, reverbMix 40, reverbPre 30, outGain 2" },
    { "GLASS", "Gated Clean",
      "A huge gated reverb burst on every chord, cut off dead. Strum on the beat.",
      "amp 0, gain 5.5, treble 6, compOn 1, compSustain 5, modOn 1, modRate 0.8, modDepth 4, modMix 40, reverbOn 1, reverbMode 2, reverbSize 4, reverbMix 38, outGain -0.3" },
    { "PRISM", "Dotted Eighth Chime",
      "Chiming upper mids with a dotted-eighth echo locked to your tempo.",
      "amp 1, cab 1, gain 6, mid 5.5, treble 6, compOn 1, compSustain 4, delayOn 1, delaySync 1, delayDivision 4, delayFeedback 35, delayTone 6, delayMix 35, reverbOn 1, reverbSize 4, reverbMix 15, outGain -2.4" },
    { "PRISM", "Jangle",
      "Bright, squeezed jangle for ringing open chords and fast arpeggios.",
      "amp 1, cab 1, gain 5.5, treble 6.5, presence 5.5, compOn 1, compSustain 6, compAttack 3, modOn 1, modRate 1.1, modDepth 3, modMix 25, reverbOn 1, reverbSize 3, reverbMix 12, outGain 0.5" },
    { "PRISM", "Swamp Tremolo",
      "Deep, choppy stereo tremolo locked to the tempo, swinging left and right.",
      "amp 1, cab 1, gain 6.5, bass 5.5, treble 5.5, tremOn 1, tremSync 1, tremDivision 4, tremDepth 85, tremShape 6, tremStereo 1, reverbOn 1, reverbMode 1, reverbSize 4, reverbMix 20, outGain -1.5" },
    { "PRISM", "Cathedral Chime",
      "Detuned chime into a quarter-note analog echo and a big hall.",
      "amp 1, cab 1, gain 5.5, treble 6, detuneOn 1, detuneCents 8, detuneMix 40, delayOn 1, delaySync 1, delayDivision 2, delayAnalog 1, delayFeedback 40, delayMix 25, reverbOn 1, reverbMode 1, reverbSize 7, reverbMix 32, reverbPre 40, outGain -2.7" },
    { "PRISM", "Pushed Chime",
      "PRISM turned up hard: class A breakup that cleans up when you play softly.",
      "amp 1, cab 1, gain 7.6, mid 5.5, master 7, reverbOn 1, reverbSize 3, reverbMix 12, outGain -3.6" },
    { "CHROME", "Rack Clean",
      "Squeaky-clean rack tone: compressed, chorused, doubled and echoed.",
      "amp 2, cab 0, gain 4, treble 6, modOn 1, modRate 0.9, modDepth 5, modMix 50, detuneOn 1, detuneCents 7, detuneDelay 10, detuneMix 35, delayOn 1, delayTime 380, delayFeedback 25, delayMix 18, reverbOn 1, reverbSize 5, reverbMix 15, outGain 2.7" },
    { "CHROME", "Chrome Rhythm",
      "The squeezed, chorused drive of late-80s rhythm parts.",
      "amp 2, cab 2, gain 6.5, mid 5.5, modOn 1, modRate 0.8, modDepth 4, modMix 35, reverbOn 1, reverbSize 4, reverbMix 12, outGain -0.2" },
    { "CHROME", "Synthwave Chug",
      "Palm mutes chopped into sixteenths by a square tremolo, like an arpeggiator.",
      "amp 2, cab 2, gain 7, bass 5.5, gateThresh -58, tremOn 1, tremSync 1, tremDivision 4, tremDepth 100, tremShape 10, delayOn 1, delaySync 1, delayDivision 5, delayFeedback 15, delayMix 12, reverbOn 1, reverbSize 4, reverbMix 12, outGain -1" },
    { "CHROME", "Flanged Chrome",
      "A slow jet flanger sweeping over the compressed drive.",
      "amp 2, cab 2, gain 6, modOn 1, modMode 1, modRate 0.25, modDepth 7, modMix 50, reverbOn 1, reverbSize 4, reverbMix 14, outGain 0.2" },
    { "STATIC", "Post-Punk Crunch",
      "Thin, bright, angry crunch with a touch of chorus.",
      "amp 3, cab 2, gain 5, mid 6, treble 6, modOn 1, modRate 0.8, modDepth 4, modMix 30, reverbOn 1, reverbSize 3, reverbMix 12, outGain 0.1" },
    { "STATIC", "Flanged Crunch",
      "Jet-plane flanger over raw crunch, the sound of so many goth records.",
      "amp 3, cab 2, gain 5.5, treble 5.5, modOn 1, modMode 1, modRate 0.35, modDepth 7, modMix 55, delayOn 1, delaySync 1, delayDivision 5, delayFeedback 20, delayMix 15, reverbOn 1, reverbSize 4, reverbMix 15, outGain 0.8" },
    { "STATIC", "Industrial Grind",
      "Grinding, metallic crunch with a slapback echo and a gated room.",
      "amp 3, cab 2, gain 8, bass 5.5, mid 6.5, presence 6, gateThresh -56, gateRelease 40, delayOn 1, delayTime 95, delayAnalog 1, delayFeedback 15, delayMix 14, reverbOn 1, reverbMode 2, reverbSize 2, reverbMix 25, outGain 0.9" },
    { "STATIC", "Coldwave Octave",
      "Gritty octave-down lines over light crunch, chorused into a hall.",
      "amp 3, cab 2, gain 4, treble 6, octOn 1, octLevel 75, octDry 65, octTone 4.5, modOn 1, modRate 0.6, modDepth 5, modMix 40, reverbOn 1, reverbMode 1, reverbSize 5, reverbMix 22, outGain -0.6" },
    { "STATIC", "Shoegaze Wall",
      "A fuzzy, detuned, warped wash. Strum and let it ring.",
      "amp 3, cab 2, gain 7.5, master 7, treble 5, modOn 1, modRate 0.3, modDepth 8, modMix 60, detuneOn 1, detuneCents 12, detuneDelay 25, detuneMix 50, delayOn 1, delaySync 1, delayDivision 2, delayAnalog 1, delayMod 5, delayFeedback 55, delayMix 30, reverbOn 1, reverbMode 1, reverbSize 9, reverbMix 45, vhsOn 1, vhsAmount 2, vhsWobble 6, vhsNoise 2, outGain -2.2" },
    { "LASER", "Synthwave Lead",
      "A singing lead with a dotted-eighth ping-pong and a big hall.",
      "amp 4, cab 2, gain 6, mid 6, gateThresh -68, gateRelease 150, detuneOn 1, detuneCents 6, detuneMix 30, delayOn 1, delaySync 1, delayDivision 4, delayFeedback 35, delayMix 25, delayPing 1, reverbOn 1, reverbMode 1, reverbSize 6, reverbMix 25, outGain -2.1" },
    { "LASER", "Night Drive",
      "The lead from a late-night 80s movie, played back off a videotape.",
      "amp 4, cab 2, gain 6.5, mid 6, treble 5, gateThresh -68, gateRelease 150, modOn 1, modRate 0.6, modDepth 5, modMix 30, delayOn 1, delaySync 1, delayDivision 2, delayAnalog 1, delayMod 4, delayFeedback 40, delayMix 25, reverbOn 1, reverbMode 1, reverbSize 7, reverbMix 28, vhsOn 1, vhsAmount 3, vhsWobble 4, vhsNoise 3, outGain -2" },
    { "LASER", "Outrun Solo",
      "Hot and fast for runs, with a digital echo and a plate.",
      "amp 4, cab 2, gain 7, mid 6.2, presence 5.5, gateThresh -66, gateRelease 100, delayOn 1, delayTime 420, delayFeedback 30, delayMix 22, reverbOn 1, reverbSize 6, reverbMix 20, outGain -2.4" },
    { "LASER", "Laser Swells",
      "Violin-like swells for slow melodies, into an analog echo and a hall.",
      "amp 4, cab 2, gain 6, mid 5.5, treble 4.8, gateThresh -70, gateRelease 250, swellOn 1, swellRise 350, delayOn 1, delaySync 1, delayDivision 1, delayAnalog 1, delayFeedback 40, delayMix 28, reverbOn 1, reverbMode 1, reverbSize 8, reverbMix 38, outGain -3.4" },
    { "LASER", "Arena Lead",
      "Chorused lead with a long pre-delayed hall, for the big final solo.",
      "amp 4, cab 2, gain 6.5, mid 6, gateThresh -68, gateRelease 150, modOn 1, modRate 0.9, modDepth 4, modMix 25, delayOn 1, delaySync 1, delayDivision 1, delayFeedback 30, delayMix 20, reverbOn 1, reverbMode 1, reverbSize 9, reverbMix 30, reverbPre 60, outGain -2.3" },
    { "TAPE", "Worn Tape",
      "A clean chorus part off a tape that's been played too many times.",
      "amp 0, gain 5, treble 6, modOn 1, modRate 0.7, modDepth 5, modMix 45, reverbOn 1, reverbSize 4, reverbMix 18, vhsOn 1, vhsAmount 4, vhsWobble 6, vhsNoise 5, outGain -0.5" },
    { "TAPE", "Lo-Fi Arpeggios",
      "Detuned arpeggios and an eighth-note echo, slightly warped.",
      "amp 0, gain 5, treble 6.5, compOn 1, compSustain 5, detuneOn 1, detuneCents 9, detuneMix 40, delayOn 1, delaySync 1, delayDivision 5, delayFeedback 35, delayMix 25, delayPing 1, vhsOn 1, vhsAmount 3.5, vhsWobble 3, vhsNoise 4, outGain 0.4" },
    { "TAPE", "Tracking Error",
      "The deck is losing tracking: dropouts, stutters and pitch jerks.",
      "amp 1, cab 1, gain 6, delayOn 1, delaySync 1, delayDivision 4, delayFeedback 30, delayMix 22, reverbOn 1, reverbSize 5, reverbMix 18, vhsOn 1, vhsAmount 6.5, vhsWobble 5, vhsNoise 5, outGain -1.4" },
    { "TAPE", "Eaten Tape",
      "The machine is eating the tape. Maximum destruction.",
      "amp 3, cab 2, gain 5.5, reverbOn 1, reverbMode 1, reverbSize 6, reverbMix 25, vhsOn 1, vhsAmount 10, vhsWobble 8, vhsNoise 6, outGain 1.2" },
    { "CAPTURE", "Capture: Neon Highway",
      "Your capture with a wide chorus, a dotted-eighth echo and a plate.",
      "amp 5, gateThresh -70, modOn 1, modRate 0.8, modDepth 4.5, modMix 35, delayOn 1, delaySync 1, delayDivision 4, delayFeedback 32, delayMix 22, delayPing 1, reverbOn 1, reverbSize 6, reverbMix 22" },
    { "CAPTURE", "Capture: Full Rig Wash",
      "For full-rig captures: cab off, detuned and drenched in a hall.",
      "amp 5, cabOn 0, gateThresh -70, detuneOn 1, detuneCents 8, detuneMix 35, delayOn 1, delaySync 1, delayDivision 1, delayAnalog 1, delayFeedback 35, delayMix 22, reverbOn 1, reverbMode 1, reverbSize 8, reverbMix 32" },
    { "CAPTURE", "Capture: VHS Memory",
      "Your capture played back off a worn tape.",
      "amp 5, compOn 1, compSustain 4, modOn 1, modRate 0.6, modDepth 5, modMix 40, reverbOn 1, reverbSize 5, reverbMix 20, vhsOn 1, vhsAmount 4, vhsWobble 5, vhsNoise 4" },
    { "UTILITY", "Amp Only (no cab)",
      "Cabinet off, for your own IR loader later in the chain.",
      "cabOn 0, outGain 1.5" },
};

// Splits the text at commas and each item at its first space, so "amp 0, gain 5.5" becomes {"amp",
// 0} and {"gain", 5.5}. The result is a vector rather than a map because the table test compares
// settings by position and looks for repeats, and a map would lose both. An item without a space
// would give its whole text as the id and 0 as the value.
std::vector<std::pair<juce::String, float>> parseSettings(const char* text)
{
    std::vector<std::pair<juce::String, float>> out;
    for (const auto& item : juce::StringArray::fromTokens(text, ",", {}))
    {
        // Removes the space that follows each comma. Left in, " gain 5" would split at its leading
        // space, giving an empty id and the value 0.
        const auto trimmed = item.trim();
        // Passes over blank items, such as the one a trailing comma would leave.
        if (trimmed.isEmpty())
            continue;
        out.emplace_back(trimmed.upToFirstOccurrenceOf(" ", false, false),
                         trimmed.fromFirstOccurrenceOf(" ", false, false).getFloatValue());
    }
    return out;
}

// The lookup gives a null pointer for an id the processor hasn't registered, and it is
// dereferenced unchecked here, so callers must pass a real parameter id. The reference belongs to
// the processor and must not outlive it.
juce::RangedAudioParameter& param(VelvaneProcessor& p, const juce::String& id)
{
    return *p.valueTreeState.getParameter(id);
}

// Reads the value in the parameter's own units, where getValue() gives the normalised one: an
// outGain of 1.5 reads as 1.5 here. As in param(), the id must exist.
float plain(VelvaneProcessor& p, const juce::String& id)
{
    return p.valueTreeState.getRawParameterValue(id)->load();
}

// Moves every parameter away from its default (bypass, quality and inGain included).
void scramble(VelvaneProcessor& p)
{
    for (const auto& id : ParamIDs::all())
    {
        auto& par = param(p, id);
        // Picks the far side of the normalised range, so the distance from the default is at least
        // 0.43 before snapping: a default of 0.2 goes to 0.93, one of 0.5 to 0.07.
        const float away = par.getDefaultValue() < 0.5f ? 0.93f : 0.07f;
        // The trip to plain units and back snaps the target to a value the parameter can really
        // hold. For a switch with whole steps from 0 to 1, 0.93 becomes 1.
        par.setValueNotifyingHost(par.convertTo0to1(par.convertFrom0to1(away)));
    }
}

// Counts what the processor tells its listeners (the host's view).
struct ChangeCounter : juce::AudioProcessorListener
{
    // Nothing resets these counts, so a test that reuses one counter for several applications has
    // to know where it stands before the next.
    int changes = 0, gestures = 0;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override { ++changes; }
    // Has to be overridden because the base class declares it pure virtual. It reports changes to
    // the processor as a whole, such as its latency or program, which are not parameter changes
    // and so stay out of the counts.
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    // Counting the beginnings is enough to count gestures; the matching end callback keeps the
    // base class's empty body.
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int) override { ++gestures; }
};

// Compares the table with kExpected row by row, then checks the rules the other tests lean on:
// each id is known, no id is listed twice, and the three skipped ids are absent.
TEST(FactoryPresets, TableMatchesThePublishedList)
{
    const auto& presets = getFactoryPresets();
    // An assertion that stops the test, because the loop below indexes kExpected by the table's
    // size and would run past its end if the table were longer.
    ASSERT_EQ(presets.size(), std::size(kExpected));
    EXPECT_EQ(&presets, &getFactoryPresets()); // one shared list

    const juce::StringArray categories { "", "GLASS", "PRISM", "CHROME", "STATIC", "LASER", "TAPE", "CAPTURE", "UTILITY" };
    int lastCategory = 0;
    for (size_t i = 0; i < presets.size(); ++i)
    {
        // Adds the row's index to each failure message, since most checks below don't say which
        // preset they were looking at.
        SCOPED_TRACE(i);
        const auto& preset = presets[i];
        EXPECT_EQ(preset.category, kExpected[i].category);
        EXPECT_EQ(preset.name, kExpected[i].name);
        EXPECT_EQ(preset.description, kExpected[i].description);

        const auto expected = parseSettings(kExpected[i].settings);
        // Stops here on a length mismatch, as the next loop indexes both lists up to
        // expected.size().
        ASSERT_EQ(preset.settings.size(), expected.size());
        std::map<juce::String, int> seen;
        for (size_t k = 0; k < expected.size(); ++k)
        {
            // Compared by position, so the same settings in another order fail too.
            EXPECT_EQ(preset.settings[k].first, expected[k].first) << k;
            // Exact equality works because neither value has been through a parameter's range yet:
            // both are floats made from the same decimal text.
            EXPECT_EQ(preset.settings[k].second, expected[k].second) << expected[k].first;
            // A misspelled id would slip through the next test, whose loop walks ParamIDs::all()
            // and would not come across it.
            EXPECT_TRUE(ParamIDs::all().contains(preset.settings[k].first)) << preset.settings[k].first;
            // The map starts a new id at 0, so its first sighting counts 1 and a second one counts
            // 2 and fails. A repeat would also be hidden in the next test, where a map built from
            // the settings keeps just one value per id.
            EXPECT_EQ(++seen[preset.settings[k].first], 1) << "repeated " << preset.settings[k].first;
        }
        // Applying a preset leaves these three alone, as the next test shows, so a value listed
        // for them would have no effect.
        for (const auto* skipped : { "bypass", "quality", "inGain" })
            EXPECT_EQ(seen.count(skipped), 0u) << skipped;

        // Categories come in list order and never go back.
        const int category = categories.indexOf(preset.category);
        // With PRISM at 2 and GLASS at 1, a GLASS row after a PRISM row gives 1 against 2 and
        // fails. A category missing from the list gives -1, which fails as well when the last one
        // was valid.
        EXPECT_GE(category, lastCategory);
        lastCategory = category;
    }
}

// Applies each preset to a fresh, scrambled processor and sorts the parameters into three cases:
// skipped ones keep their value, listed ones take the preset's, and the rest return to their
// defaults.
TEST(FactoryPresets, ApplyingSetsListedValuesDefaultsTheRestAndSkipsThree)
{
    const auto& presets = getFactoryPresets();
    for (int i = 0; i < (int) presets.size(); ++i)
    {
        SCOPED_TRACE(presets[(size_t) i].name);
        VelvaneProcessor p;
        // Without this, a parameter that applying forgot to reset would already be at its default
        // and pass unnoticed.
        scramble(p);
        // A new processor starts at preset 0, so without this the index check at the end would
        // prove nothing for i = 0.
        p.currentPreset = -1;
        std::map<juce::String, float> before;
        for (const auto& id : ParamIDs::all())
            before[id] = param(p, id).getValue();

        p.applyFactoryPreset(i);

        // Keyed by id for the lookups below, with values in plain units, while `before` holds
        // normalised ones.
        std::map<juce::String, float> listed(presets[(size_t) i].settings.begin(), presets[(size_t) i].settings.end());
        for (const auto& id : ParamIDs::all())
        {
            auto& par = param(p, id);
            // The skipped ids are tested first and exactly, because nothing may write to them.
            // Listed values get a tolerance of 1e-4 for the rounding on the way through the
            // normalised range and back, and defaults are compared in normalised form.
            if (id == ParamIDs::bypass || id == ParamIDs::quality || id == ParamIDs::inGain)
                EXPECT_EQ(par.getValue(), before[id]) << id;
            else if (listed.count(id) != 0)
                EXPECT_NEAR(plain(p, id), listed[id], 1.0e-4f) << id;
            else
                EXPECT_NEAR(par.getValue(), par.getDefaultValue(), 1.0e-6f) << id;
        }
        EXPECT_EQ(p.currentPreset.load(), i);
        // The index is kept in two places, the atomic member and the saved state's "preset"
        // property, and applying has to update both.
        EXPECT_EQ((int) p.getStateProperty("preset"), i);
    }
}

// Applies two presets in turn to one processor, so the second also has to replace what the first
// one left behind.
TEST(FactoryPresets, NamedCases)
{
    VelvaneProcessor p;
    scramble(p);

    p.applyFactoryPreset(32); // "Amp Only (no cab)"
    EXPECT_EQ(plain(p, ParamIDs::cabOn), 0.0f);
    EXPECT_FLOAT_EQ(plain(p, ParamIDs::outGain), 1.5f);
    // This preset doesn't list amp, so 0 is the default put back after scramble() moved it.
    EXPECT_EQ(plain(p, ParamIDs::amp), 0.0f);
    // Takes in each on/off parameter by its id's ending, so a new effect's switch is covered
    // without a change here. The noise gate is the one expected to be on by default; cabOn is 0
    // because the preset lists it.
    for (const auto& id : ParamIDs::all())
        if (id.endsWith("On"))
        {
            EXPECT_EQ(plain(p, id), id == ParamIDs::gateOn ? 1.0f : 0.0f) << id;
        }

    p.applyFactoryPreset(30); // "Capture: Full Rig Wash", with no capture loaded
    // The amp choice is stored as listed even with no capture loaded; applying doesn't fall back
    // to another amp.
    EXPECT_EQ(plain(p, ParamIDs::amp), 5.0f);
    EXPECT_EQ(plain(p, ParamIDs::cabOn), 0.0f);
}

TEST(FactoryPresets, ApplyingTheSamePresetAgainChangesNothingButTheIndex)
{
    VelvaneProcessor p;
    scramble(p);
    p.applyFactoryPreset(19);

    ChangeCounter counter;
    // Added after the first application, so that its changes are not counted.
    p.addListener(&counter);
    // Moves both copies of the index away from 19 while the parameters stay put. Applying 19 again
    // then has to write the index without touching a parameter.
    p.currentPreset = 3;
    p.setStateProperty("preset", 3);
    p.applyFactoryPreset(19);
    // The counter is declared after the processor and so destroyed before it; the processor must
    // not be left holding a pointer to it.
    p.removeListener(&counter);

    // Zero means that values already in place are not sent again, so the host sees no edits. It
    // also gives the second half of this test its starting count.
    EXPECT_EQ(counter.changes, 0);
    EXPECT_EQ(counter.gestures, 0);
    EXPECT_EQ(p.currentPreset.load(), 19);
    EXPECT_EQ((int) p.getStateProperty("preset"), 19);

    // A change of one parameter is one gesture and one notification.
    p.addListener(&counter);
    p.applyFactoryPreset(20);
    p.removeListener(&counter);
    // Keeps the next check from passing as 0 equals 0. Presets 19 and 20 differ in several
    // settings, amp among them (3 and 4).
    EXPECT_GT(counter.changes, 0);
    EXPECT_EQ(counter.changes, counter.gestures);
}

TEST(FactoryPresets, IndexesOutsideTheListAreIgnored)
{
    VelvaneProcessor p;
    scramble(p);
    // A valid index other than the initial 0, so that both a reset and a write of the bad index
    // would show.
    p.currentPreset = 7;
    std::map<juce::String, float> before;
    for (const auto& id : ParamIDs::all())
        before[id] = param(p, id).getValue();

    // -1 and 33 lie just outside the valid 0 to 32, and the two extremes catch arithmetic or a
    // narrowing cast on the index before its range check. Adding a preset makes 33 valid, so this
    // list has to move with the table's size.
    for (int index : { -1, 33, INT_MAX, INT_MIN })
    {
        p.applyFactoryPreset(index);
        EXPECT_EQ(p.currentPreset.load(), 7) << index;
        // Nothing above wrote this property, since assigning currentPreset directly doesn't touch
        // the state. Its absence shows that a bad index is turned away before anything is stored.
        EXPECT_FALSE(p.valueTreeState.state.hasProperty("preset")) << index;
        for (const auto& id : ParamIDs::all())
            EXPECT_EQ(param(p, id).getValue(), before[id]) << index << " " << id;
    }
}

TEST(FactoryPresets, ApplyingHandsTheChosenCabinetToTheConvolution)
{
    VelvaneProcessor p;
    // This row lists cab 2, the same number that buildCabinetIr() takes below.
    p.applyFactoryPreset(12); // "Chrome Rhythm": 4x12 Vintage
    std::vector<float> samples;
    double rate = 0.0;
    // Read straight after applying, with no wait and no prepareToPlay, so the new response must
    // already be available at this point.
    p.getCurrentImpulseResponse(samples, rate);
    EXPECT_EQ(samples, buildCabinetIr(2));

    p.applyFactoryPreset(6); // "Dotted Eighth Chime": 2x12 Vintage Alnico
    // The vector still holds the previous cabinet's response, so the call has to replace its
    // contents rather than add to them for the comparison to hold.
    p.getCurrentImpulseResponse(samples, rate);
    EXPECT_EQ(samples, buildCabinetIr(1));
}
} // namespace
