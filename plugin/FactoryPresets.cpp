// The factory preset table and its application to the processor's parameters.

#include "plugin/FactoryPresets.h"

#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"

#include <cmath>

// Holds the fixed list of factory sounds and turns a chosen row into parameter values.
// applyFactoryPreset() picks a row by index, walks the processor's parameters, and gives each one
// the row's value or else its own default, sent on the 0 to 1 scale and only when it differs. It
// then records the index and calls applyCabinet(). The table is built inside a function because it
// copies ID strings defined in another source file, and C++ does not fix which file's globals are
// initialised first. A row's position is its identity, so moving rows changes what an index means.
const std::vector<FactoryPreset>& getFactoryPresets()
{
    namespace P = ParamIDs;
    // A function-local static: built once under the runtime's one-time initialisation.
    static const std::vector<FactoryPreset> presets {
        // 0
        { "", "Default",
          "Glass at the starting settings",
          {} },
        // 1
        { "GLASS", "Cold Chorus Clean",
          "The classic wide chorus clean, lightly compressed, in a small plate.",
          { { P::amp, 0.0f }, { P::gain, 5.0f }, { P::treble, 6.2f }, { P::presence, 5.5f }, { P::compOn, 1.0f },
            { P::compSustain, 4.0f }, { P::compAttack, 10.0f }, { P::modOn, 1.0f }, { P::modRate, 0.7f },
            { P::modDepth, 5.5f }, { P::modMix, 50.0f }, { P::reverbOn, 1.0f }, { P::reverbMode, 0.0f },
            { P::reverbSize, 4.0f }, { P::reverbMix, 18.0f }, { P::outGain, -1.7f } } },
        // 2
        { "GLASS", "Six-String Bass",
          "An octave down for the six-string bass sound. Play melodies high on the neck.",
          { { P::amp, 0.0f }, { P::gain, 5.5f }, { P::bass, 4.5f }, { P::treble, 6.0f }, { P::octOn, 1.0f },
            { P::octLevel, 85.0f }, { P::octDry, 55.0f }, { P::octTone, 3.0f }, { P::modOn, 1.0f },
            { P::modRate, 0.5f }, { P::modDepth, 6.0f }, { P::modMix, 45.0f }, { P::reverbOn, 1.0f },
            { P::reverbMode, 1.0f }, { P::reverbSize, 5.0f }, { P::reverbMix, 22.0f }, { P::outGain, 2.1f } } },
        // 3
        { "GLASS", "Ice Arpeggios",
          "Wide detuned arpeggios with a dotted-eighth ping-pong echo.",
          { { P::amp, 0.0f }, { P::gain, 5.0f }, { P::treble, 6.5f }, { P::compOn, 1.0f },
            { P::compSustain, 5.0f }, { P::detuneOn, 1.0f }, { P::detuneCents, 9.0f }, { P::detuneDelay, 14.0f },
            { P::detuneMix, 45.0f }, { P::delayOn, 1.0f }, { P::delaySync, 1.0f }, { P::delayDivision, 4.0f },
            { P::delayFeedback, 30.0f }, { P::delayMix, 22.0f }, { P::delayPing, 1.0f }, { P::reverbOn, 1.0f },
            { P::reverbSize, 3.0f }, { P::reverbMix, 15.0f }, { P::outGain, -0.1f } } },
        // 4
        { "GLASS", "Glass Swells",
          "Every note fades in like a volume pedal, into a long analog echo and a hall.",
          { { P::amp, 0.0f }, { P::gain, 5.0f }, { P::treble, 5.0f }, { P::swellOn, 1.0f },
            { P::swellRise, 700.0f }, { P::swellSens, -44.0f }, { P::modOn, 1.0f }, { P::modRate, 0.4f },
            { P::modDepth, 4.0f }, { P::modMix, 40.0f }, { P::delayOn, 1.0f }, { P::delaySync, 1.0f },
            { P::delayDivision, 1.0f }, { P::delayAnalog, 1.0f }, { P::delayMod, 3.0f },
            { P::delayFeedback, 45.0f }, { P::delayMix, 30.0f }, { P::reverbOn, 1.0f }, { P::reverbMode, 1.0f },
            { P::reverbSize, 8.0f }, { P::reverbMix, 40.0f }, { P::reverbPre, 30.0f }, { P::outGain, 2.0f } } },
        // 5
        { "GLASS", "Gated Clean",
          "A huge gated reverb burst on every chord, cut off dead. Strum on the beat.",
          { { P::amp, 0.0f }, { P::gain, 5.5f }, { P::treble, 6.0f }, { P::compOn, 1.0f },
            { P::compSustain, 5.0f }, { P::modOn, 1.0f }, { P::modRate, 0.8f }, { P::modDepth, 4.0f },
            { P::modMix, 40.0f }, { P::reverbOn, 1.0f }, { P::reverbMode, 2.0f }, { P::reverbSize, 4.0f },
            { P::reverbMix, 38.0f }, { P::outGain, -0.3f } } },
        // 6
        { "PRISM", "Dotted Eighth Chime",
          "Chiming upper mids with a dotted-eighth echo locked to your tempo.",
          { { P::amp, 1.0f }, { P::cab, 1.0f }, { P::gain, 6.0f }, { P::mid, 5.5f }, { P::treble, 6.0f },
            { P::compOn, 1.0f }, { P::compSustain, 4.0f }, { P::delayOn, 1.0f }, { P::delaySync, 1.0f },
            { P::delayDivision, 4.0f }, { P::delayFeedback, 35.0f }, { P::delayTone, 6.0f },
            { P::delayMix, 35.0f }, { P::reverbOn, 1.0f }, { P::reverbSize, 4.0f }, { P::reverbMix, 15.0f },
            { P::outGain, -2.4f } } },
        // 7
        { "PRISM", "Jangle",
          "Bright, squeezed jangle for ringing open chords and fast arpeggios.",
          { { P::amp, 1.0f }, { P::cab, 1.0f }, { P::gain, 5.5f }, { P::treble, 6.5f }, { P::presence, 5.5f },
            { P::compOn, 1.0f }, { P::compSustain, 6.0f }, { P::compAttack, 3.0f }, { P::modOn, 1.0f },
            { P::modRate, 1.1f }, { P::modDepth, 3.0f }, { P::modMix, 25.0f }, { P::reverbOn, 1.0f },
            { P::reverbSize, 3.0f }, { P::reverbMix, 12.0f }, { P::outGain, 0.5f } } },
        // 8
        { "PRISM", "Swamp Tremolo",
          "Deep, choppy stereo tremolo locked to the tempo, swinging left and right.",
          { { P::amp, 1.0f }, { P::cab, 1.0f }, { P::gain, 6.5f }, { P::bass, 5.5f }, { P::treble, 5.5f },
            { P::tremOn, 1.0f }, { P::tremSync, 1.0f }, { P::tremDivision, 4.0f }, { P::tremDepth, 85.0f },
            { P::tremShape, 6.0f }, { P::tremStereo, 1.0f }, { P::reverbOn, 1.0f }, { P::reverbMode, 1.0f },
            { P::reverbSize, 4.0f }, { P::reverbMix, 20.0f }, { P::outGain, -1.5f } } },
        // 9
        { "PRISM", "Cathedral Chime",
          "Detuned chime into a quarter-note analog echo and a big hall.",
          { { P::amp, 1.0f }, { P::cab, 1.0f }, { P::gain, 5.5f }, { P::treble, 6.0f }, { P::detuneOn, 1.0f },
            { P::detuneCents, 8.0f }, { P::detuneMix, 40.0f }, { P::delayOn, 1.0f }, { P::delaySync, 1.0f },
            { P::delayDivision, 2.0f }, { P::delayAnalog, 1.0f }, { P::delayFeedback, 40.0f },
            { P::delayMix, 25.0f }, { P::reverbOn, 1.0f }, { P::reverbMode, 1.0f }, { P::reverbSize, 7.0f },
            { P::reverbMix, 32.0f }, { P::reverbPre, 40.0f }, { P::outGain, -2.7f } } },
        // 10
        { "PRISM", "Pushed Chime",
          "PRISM turned up hard: class A breakup that cleans up when you play softly.",
          { { P::amp, 1.0f }, { P::cab, 1.0f }, { P::gain, 7.6f }, { P::mid, 5.5f }, { P::master, 7.0f },
            { P::reverbOn, 1.0f }, { P::reverbSize, 3.0f }, { P::reverbMix, 12.0f }, { P::outGain, -3.6f } } },
        // 11
        { "CHROME", "Rack Clean",
          "Squeaky-clean rack tone: compressed, chorused, doubled and echoed.",
          { { P::amp, 2.0f }, { P::cab, 0.0f }, { P::gain, 4.0f }, { P::treble, 6.0f }, { P::modOn, 1.0f },
            { P::modRate, 0.9f }, { P::modDepth, 5.0f }, { P::modMix, 50.0f }, { P::detuneOn, 1.0f },
            { P::detuneCents, 7.0f }, { P::detuneDelay, 10.0f }, { P::detuneMix, 35.0f }, { P::delayOn, 1.0f },
            { P::delayTime, 380.0f }, { P::delayFeedback, 25.0f }, { P::delayMix, 18.0f }, { P::reverbOn, 1.0f },
            { P::reverbSize, 5.0f }, { P::reverbMix, 15.0f }, { P::outGain, 2.7f } } },
        // 12
        { "CHROME", "Chrome Rhythm",
          "The squeezed, chorused drive of late-80s rhythm parts.",
          { { P::amp, 2.0f }, { P::cab, 2.0f }, { P::gain, 6.5f }, { P::mid, 5.5f }, { P::modOn, 1.0f },
            { P::modRate, 0.8f }, { P::modDepth, 4.0f }, { P::modMix, 35.0f }, { P::reverbOn, 1.0f },
            { P::reverbSize, 4.0f }, { P::reverbMix, 12.0f }, { P::outGain, -0.2f } } },
        // 13
        { "CHROME", "Synthwave Chug",
          "Palm mutes chopped into sixteenths by a square tremolo, like an arpeggiator.",
          { { P::amp, 2.0f }, { P::cab, 2.0f }, { P::gain, 7.0f }, { P::bass, 5.5f }, { P::gateThresh, -58.0f },
            { P::tremOn, 1.0f }, { P::tremSync, 1.0f }, { P::tremDivision, 4.0f }, { P::tremDepth, 100.0f },
            { P::tremShape, 10.0f }, { P::delayOn, 1.0f }, { P::delaySync, 1.0f }, { P::delayDivision, 5.0f },
            { P::delayFeedback, 15.0f }, { P::delayMix, 12.0f }, { P::reverbOn, 1.0f }, { P::reverbSize, 4.0f },
            { P::reverbMix, 12.0f }, { P::outGain, -1.0f } } },
        // 14
        { "CHROME", "Flanged Chrome",
          "A slow jet flanger sweeping over the compressed drive.",
          { { P::amp, 2.0f }, { P::cab, 2.0f }, { P::gain, 6.0f }, { P::modOn, 1.0f }, { P::modMode, 1.0f },
            { P::modRate, 0.25f }, { P::modDepth, 7.0f }, { P::modMix, 50.0f }, { P::reverbOn, 1.0f },
            { P::reverbSize, 4.0f }, { P::reverbMix, 14.0f }, { P::outGain, 0.2f } } },
        // 15
        { "STATIC", "Post-Punk Crunch",
          "Thin, bright, angry crunch with a touch of chorus.",
          { { P::amp, 3.0f }, { P::cab, 2.0f }, { P::gain, 5.0f }, { P::mid, 6.0f }, { P::treble, 6.0f },
            { P::modOn, 1.0f }, { P::modRate, 0.8f }, { P::modDepth, 4.0f }, { P::modMix, 30.0f },
            { P::reverbOn, 1.0f }, { P::reverbSize, 3.0f }, { P::reverbMix, 12.0f }, { P::outGain, 0.1f } } },
        // 16
        { "STATIC", "Flanged Crunch",
          "Jet-plane flanger over raw crunch, the sound of so many goth records.",
          { { P::amp, 3.0f }, { P::cab, 2.0f }, { P::gain, 5.5f }, { P::treble, 5.5f }, { P::modOn, 1.0f },
            { P::modMode, 1.0f }, { P::modRate, 0.35f }, { P::modDepth, 7.0f }, { P::modMix, 55.0f },
            { P::delayOn, 1.0f }, { P::delaySync, 1.0f }, { P::delayDivision, 5.0f }, { P::delayFeedback, 20.0f },
            { P::delayMix, 15.0f }, { P::reverbOn, 1.0f }, { P::reverbSize, 4.0f }, { P::reverbMix, 15.0f },
            { P::outGain, 0.8f } } },
        // 17
        { "STATIC", "Industrial Grind",
          "Grinding, metallic crunch with a slapback echo and a gated room.",
          { { P::amp, 3.0f }, { P::cab, 2.0f }, { P::gain, 8.0f }, { P::bass, 5.5f }, { P::mid, 6.5f },
            { P::presence, 6.0f }, { P::gateThresh, -56.0f }, { P::gateRelease, 40.0f }, { P::delayOn, 1.0f },
            { P::delayTime, 95.0f }, { P::delayAnalog, 1.0f }, { P::delayFeedback, 15.0f }, { P::delayMix, 14.0f },
            { P::reverbOn, 1.0f }, { P::reverbMode, 2.0f }, { P::reverbSize, 2.0f }, { P::reverbMix, 25.0f },
            { P::outGain, 0.9f } } },
        // 18
        { "STATIC", "Coldwave Octave",
          "Gritty octave-down lines over light crunch, chorused into a hall.",
          { { P::amp, 3.0f }, { P::cab, 2.0f }, { P::gain, 4.0f }, { P::treble, 6.0f }, { P::octOn, 1.0f },
            { P::octLevel, 75.0f }, { P::octDry, 65.0f }, { P::octTone, 4.5f }, { P::modOn, 1.0f },
            { P::modRate, 0.6f }, { P::modDepth, 5.0f }, { P::modMix, 40.0f }, { P::reverbOn, 1.0f },
            { P::reverbMode, 1.0f }, { P::reverbSize, 5.0f }, { P::reverbMix, 22.0f }, { P::outGain, -0.6f } } },
        // 19
        { "STATIC", "Shoegaze Wall",
          "A fuzzy, detuned, warped wash. Strum and let it ring.",
          { { P::amp, 3.0f }, { P::cab, 2.0f }, { P::gain, 7.5f }, { P::master, 7.0f }, { P::treble, 5.0f },
            { P::modOn, 1.0f }, { P::modRate, 0.3f }, { P::modDepth, 8.0f }, { P::modMix, 60.0f },
            { P::detuneOn, 1.0f }, { P::detuneCents, 12.0f }, { P::detuneDelay, 25.0f }, { P::detuneMix, 50.0f },
            { P::delayOn, 1.0f }, { P::delaySync, 1.0f }, { P::delayDivision, 2.0f }, { P::delayAnalog, 1.0f },
            { P::delayMod, 5.0f }, { P::delayFeedback, 55.0f }, { P::delayMix, 30.0f }, { P::reverbOn, 1.0f },
            { P::reverbMode, 1.0f }, { P::reverbSize, 9.0f }, { P::reverbMix, 45.0f }, { P::vhsOn, 1.0f },
            { P::vhsAmount, 2.0f }, { P::vhsWobble, 6.0f }, { P::vhsNoise, 2.0f }, { P::outGain, -2.2f } } },
        // 20
        { "LASER", "Synthwave Lead",
          "A singing lead with a dotted-eighth ping-pong and a big hall.",
          { { P::amp, 4.0f }, { P::cab, 2.0f }, { P::gain, 6.0f }, { P::mid, 6.0f }, { P::gateThresh, -68.0f },
            { P::gateRelease, 150.0f }, { P::detuneOn, 1.0f }, { P::detuneCents, 6.0f }, { P::detuneMix, 30.0f },
            { P::delayOn, 1.0f }, { P::delaySync, 1.0f }, { P::delayDivision, 4.0f }, { P::delayFeedback, 35.0f },
            { P::delayMix, 25.0f }, { P::delayPing, 1.0f }, { P::reverbOn, 1.0f }, { P::reverbMode, 1.0f },
            { P::reverbSize, 6.0f }, { P::reverbMix, 25.0f }, { P::outGain, -2.1f } } },
        // 21
        { "LASER", "Night Drive",
          "The lead from a late-night 80s movie, played back off a videotape.",
          { { P::amp, 4.0f }, { P::cab, 2.0f }, { P::gain, 6.5f }, { P::mid, 6.0f }, { P::treble, 5.0f },
            { P::gateThresh, -68.0f }, { P::gateRelease, 150.0f }, { P::modOn, 1.0f }, { P::modRate, 0.6f },
            { P::modDepth, 5.0f }, { P::modMix, 30.0f }, { P::delayOn, 1.0f }, { P::delaySync, 1.0f },
            { P::delayDivision, 2.0f }, { P::delayAnalog, 1.0f }, { P::delayMod, 4.0f },
            { P::delayFeedback, 40.0f }, { P::delayMix, 25.0f }, { P::reverbOn, 1.0f }, { P::reverbMode, 1.0f },
            { P::reverbSize, 7.0f }, { P::reverbMix, 28.0f }, { P::vhsOn, 1.0f }, { P::vhsAmount, 3.0f },
            { P::vhsWobble, 4.0f }, { P::vhsNoise, 3.0f }, { P::outGain, -2.0f } } },
        // 22
        { "LASER", "Outrun Solo",
          "Hot and fast for runs, with a digital echo and a plate.",
          { { P::amp, 4.0f }, { P::cab, 2.0f }, { P::gain, 7.0f }, { P::mid, 6.2f }, { P::presence, 5.5f },
            { P::gateThresh, -66.0f }, { P::gateRelease, 100.0f }, { P::delayOn, 1.0f }, { P::delayTime, 420.0f },
            { P::delayFeedback, 30.0f }, { P::delayMix, 22.0f }, { P::reverbOn, 1.0f }, { P::reverbSize, 6.0f },
            { P::reverbMix, 20.0f }, { P::outGain, -2.4f } } },
        // 23
        { "LASER", "Laser Swells",
          "Violin-like swells for slow melodies, into an analog echo and a hall.",
          { { P::amp, 4.0f }, { P::cab, 2.0f }, { P::gain, 6.0f }, { P::mid, 5.5f }, { P::treble, 4.8f },
            { P::gateThresh, -70.0f }, { P::gateRelease, 250.0f }, { P::swellOn, 1.0f }, { P::swellRise, 350.0f },
            { P::delayOn, 1.0f }, { P::delaySync, 1.0f }, { P::delayDivision, 1.0f }, { P::delayAnalog, 1.0f },
            { P::delayFeedback, 40.0f }, { P::delayMix, 28.0f }, { P::reverbOn, 1.0f }, { P::reverbMode, 1.0f },
            { P::reverbSize, 8.0f }, { P::reverbMix, 38.0f }, { P::outGain, -3.4f } } },
        // 24
        { "LASER", "Arena Lead",
          "Chorused lead with a long pre-delayed hall, for the big final solo.",
          { { P::amp, 4.0f }, { P::cab, 2.0f }, { P::gain, 6.5f }, { P::mid, 6.0f }, { P::gateThresh, -68.0f },
            { P::gateRelease, 150.0f }, { P::modOn, 1.0f }, { P::modRate, 0.9f }, { P::modDepth, 4.0f },
            { P::modMix, 25.0f }, { P::delayOn, 1.0f }, { P::delaySync, 1.0f }, { P::delayDivision, 1.0f },
            { P::delayFeedback, 30.0f }, { P::delayMix, 20.0f }, { P::reverbOn, 1.0f }, { P::reverbMode, 1.0f },
            { P::reverbSize, 9.0f }, { P::reverbMix, 30.0f }, { P::reverbPre, 60.0f }, { P::outGain, -2.3f } } },
        // 25
        { "TAPE", "Worn Tape",
          "A clean chorus part off a tape that's been played too many times.",
          { { P::amp, 0.0f }, { P::gain, 5.0f }, { P::treble, 6.0f }, { P::modOn, 1.0f }, { P::modRate, 0.7f },
            { P::modDepth, 5.0f }, { P::modMix, 45.0f }, { P::reverbOn, 1.0f }, { P::reverbSize, 4.0f },
            { P::reverbMix, 18.0f }, { P::vhsOn, 1.0f }, { P::vhsAmount, 4.0f }, { P::vhsWobble, 6.0f },
            { P::vhsNoise, 5.0f }, { P::outGain, -0.5f } } },
        // 26
        { "TAPE", "Lo-Fi Arpeggios",
          "Detuned arpeggios and an eighth-note echo, slightly warped.",
          { { P::amp, 0.0f }, { P::gain, 5.0f }, { P::treble, 6.5f }, { P::compOn, 1.0f },
            { P::compSustain, 5.0f }, { P::detuneOn, 1.0f }, { P::detuneCents, 9.0f }, { P::detuneMix, 40.0f },
            { P::delayOn, 1.0f }, { P::delaySync, 1.0f }, { P::delayDivision, 5.0f }, { P::delayFeedback, 35.0f },
            { P::delayMix, 25.0f }, { P::delayPing, 1.0f }, { P::vhsOn, 1.0f }, { P::vhsAmount, 3.5f },
            { P::vhsWobble, 3.0f }, { P::vhsNoise, 4.0f }, { P::outGain, 0.4f } } },
        // 27
        { "TAPE", "Tracking Error",
          "The deck is losing tracking: dropouts, stutters and pitch jerks.",
          { { P::amp, 1.0f }, { P::cab, 1.0f }, { P::gain, 6.0f }, { P::delayOn, 1.0f }, { P::delaySync, 1.0f },
            { P::delayDivision, 4.0f }, { P::delayFeedback, 30.0f }, { P::delayMix, 22.0f }, { P::reverbOn, 1.0f },
            { P::reverbSize, 5.0f }, { P::reverbMix, 18.0f }, { P::vhsOn, 1.0f }, { P::vhsAmount, 6.5f },
            { P::vhsWobble, 5.0f }, { P::vhsNoise, 5.0f }, { P::outGain, -1.4f } } },
        // 28
        { "TAPE", "Eaten Tape",
          "The machine is eating the tape. Maximum destruction.",
          { { P::amp, 3.0f }, { P::cab, 2.0f }, { P::gain, 5.5f }, { P::reverbOn, 1.0f }, { P::reverbMode, 1.0f },
            { P::reverbSize, 6.0f }, { P::reverbMix, 25.0f }, { P::vhsOn, 1.0f }, { P::vhsAmount, 10.0f },
            { P::vhsWobble, 8.0f }, { P::vhsNoise, 6.0f }, { P::outGain, 1.2f } } },
        // 29
        { "CAPTURE", "Capture: Neon Highway",
          "Your capture with a wide chorus, a dotted-eighth echo and a plate.",
          { { P::amp, 5.0f }, { P::gateThresh, -70.0f }, { P::modOn, 1.0f }, { P::modRate, 0.8f },
            { P::modDepth, 4.5f }, { P::modMix, 35.0f }, { P::delayOn, 1.0f }, { P::delaySync, 1.0f },
            { P::delayDivision, 4.0f }, { P::delayFeedback, 32.0f }, { P::delayMix, 22.0f },
            { P::delayPing, 1.0f }, { P::reverbOn, 1.0f }, { P::reverbSize, 6.0f }, { P::reverbMix, 22.0f } } },
        // 30
        { "CAPTURE", "Capture: Full Rig Wash",
          "For full-rig captures: cab off, detuned and drenched in a hall.",
          { { P::amp, 5.0f }, { P::cabOn, 0.0f }, { P::gateThresh, -70.0f }, { P::detuneOn, 1.0f },
            { P::detuneCents, 8.0f }, { P::detuneMix, 35.0f }, { P::delayOn, 1.0f }, { P::delaySync, 1.0f },
            { P::delayDivision, 1.0f }, { P::delayAnalog, 1.0f }, { P::delayFeedback, 35.0f },
            { P::delayMix, 22.0f }, { P::reverbOn, 1.0f }, { P::reverbMode, 1.0f }, { P::reverbSize, 8.0f },
            { P::reverbMix, 32.0f } } },
        // 31
        { "CAPTURE", "Capture: VHS Memory",
          "Your capture played back off a worn tape.",
          { { P::amp, 5.0f }, { P::compOn, 1.0f }, { P::compSustain, 4.0f }, { P::modOn, 1.0f },
            { P::modRate, 0.6f }, { P::modDepth, 5.0f }, { P::modMix, 40.0f }, { P::reverbOn, 1.0f },
            { P::reverbSize, 5.0f }, { P::reverbMix, 20.0f }, { P::vhsOn, 1.0f }, { P::vhsAmount, 4.0f },
            { P::vhsWobble, 5.0f }, { P::vhsNoise, 4.0f } } },
        // 32
        { "UTILITY", "Amp Only (no cab)",
          "Cabinet off, for your own IR loader later in the chain.",
          { { P::cabOn, 0.0f }, { P::outGain, 1.5f } } },
    };
    // The caller gets a reference to the one shared table, so no strings or vectors are copied and
    // references to single rows stay valid as well. The numbers in the rows only have meaning
    // against the ranges and choice lists in createLayout(): delayDivision 4 is the fifth delay
    // label, "1/8 D", while tremDivision 4 is the fifth tremolo label, "1/16". Reordering a choice
    // list there changes how the presets here sound, with no compile error to warn of it.
    return presets;
}

// The outer loop runs over the parameters, not over the preset's settings, and that is what clears
// leftovers from the preset before. Going from "Shoegaze Wall" to "Jangle", for example, vhsOn is
// 1 and the new row does not mention it, so it is given its default of 0. Looping over the
// settings alone would leave the tape effect switched on. Apart from the three excluded
// parameters, the outcome therefore depends on the index and not on what was set earlier.
void VelvaneProcessor::applyFactoryPreset(int index)
{
    // Binding by reference matters here, since a plain auto would copy all the rows with their
    // strings. If this is the first use of the table, the call also builds it, which allocates
    // memory, so this method does not belong on the audio thread.
    const auto& presets = getFactoryPresets();
    // With 33 rows the accepted indices are 0 to 32. For -1 or 33 the method returns before
    // anything has changed, so the parameters, currentPreset and the "preset" property all keep
    // their earlier, matching values. The size is cast to int so that both sides of the comparison
    // are signed.
    if (index < 0 || index >= (int) presets.size())
        return;
    // The cast to size_t is only sound after the range check, because a negative index would wrap
    // to a huge one. Index 8 gives "Swamp Tremolo". Index 0 gives a row with no settings, so the
    // search further down finds nothing and each parameter it handles ends at its default.
    const auto& preset = presets[(size_t) index];

    // Parameters change one after another, not as a single step. A listener called halfway through
    // sees the earlier parameters with their new values and the later ones still with their old
    // values, so code that needs a consistent set should wait until the method has finished.
    for (auto* base : getParameters())
    {
        // getParameters() hands out base-class pointers, and the ID and the plain-to-normalised
        // conversion used below belong to the ranged type. The float, bool and choice parameters
        // that createLayout() adds are all ranged, so the cast succeeds for them; a parameter of
        // another kind gives null and is left as it is.
        auto* param = dynamic_cast<juce::RangedAudioParameter*>(base);
        if (param == nullptr)
            continue;
        // The ID is the key that joins the two sides: createLayout() registers each parameter
        // under a ParamIDs constant, and the preset rows use the same constants. The exclusion
        // test comes before any lookup, so even a row that listed one of the excluded IDs would
        // have no effect on it.
        const auto& id = param->getParameterID();
        // A preset never changes the bypass, the oversampling choice or the input gain.
        if (id == ParamIDs::bypass || id == ParamIDs::quality || id == ParamIDs::inGain)
            continue;

        // getDefaultValue() is already on the 0 to 1 scale, unlike the plain numbers in the table,
        // so it needs no conversion. Starting from it means a parameter missing from the row needs
        // no case of its own. "Pushed Chime", for instance, does not list treble, which therefore
        // goes to its default of 5.5, or 0.55 here.
        float target = param->getDefaultValue();
        // The row is searched in full, without a break, so if an ID were listed twice the later
        // entry would win, and an ID that matches no parameter is ignored silently. Conversion
        // follows each parameter's own range: gain 5.5 on 0 to 10 becomes 0.55, outGain -1.7 on
        // -24 to 24 becomes 22.3 / 48, about 0.465, and amp 2 among six choices becomes 2 / 5 =
        // 0.4. On a skewed range the result is not proportional: delayTime 380 on 20 to 1500 comes
        // out near 0.52.
        for (const auto& [settingId, plain] : preset.settings)
            if (settingId == id)
                target = param->convertTo0to1(plain); // snaps to the range and step first

        // Only parameters that actually move are touched, so applying the same preset
        // twice sends the host nothing the second time.
        if (std::abs(param->getValue() - target) > 1.0e-6f)
        {
            // The gesture tells the host that a deliberate edit is starting, which hosts use when
            // recording automation. It opens inside the comparison, so a parameter that already
            // has the right value produces neither a gesture nor a change. The tolerance is far
            // below a real step: one outGain step of 0.01 dB is about 0.0002 on this scale.
            param->beginChangeGesture();
            // This expects the normalised value, which is why target was kept on the 0 to 1 scale
            // throughout; passing a plain 5.5 would be out of range. The call sets the parameter
            // and also informs the host and the parameter's listeners, so automation and attached
            // controls follow the preset. A bare setValue() would leave them showing the old
            // value.
            param->setValueNotifyingHost(target);
            // Each begin needs its matching end, or the host may treat the control as still being
            // held. Nothing between the two calls returns or continues, so the pair stays
            // balanced; keep it that way when adding code here.
            param->endChangeGesture();
        }
    }

    // The index is stored after the loop, so listeners that run during the parameter changes still
    // find the previous preset number. The old value that exchange() returns is not needed.
    currentPreset.exchange(index);
    // The state keeps the row number, not the preset's name. A stored 8 means "Swamp Tremolo" only
    // while the table keeps its order, so new presets are best added at the end.
    setStateProperty("preset", index);
    // This comes last so that the cabinet is handled with the new parameter values already in
    // place; before the loop, cab could still hold the previous preset's choice. The processor's
    // timer also goes through applyCabinet() every 100 ms, and calling it here avoids waiting for
    // the next tick.
    applyCabinet();
}
