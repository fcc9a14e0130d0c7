/*
 * Builds the complete parameter set: each parameter's ID, display name, range, default and text
 * conversion. The helpers at the top pair a formatter with its parser and set up ranges, and the
 * small lambdas in createLayout() use them to add one parameter per call. The calls run in the
 * same order as the list in ParamIDs.h, and both need to stay in step. Ranges, defaults and choice
 * positions also matter to the factory presets, which store plain values and fall back to these
 * defaults.
 */
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"
#include "plugin/ValueText.h"

#include <cmath>

namespace
{
using Layout = juce::AudioProcessorValueTreeState::ParameterLayout;
using FloatAttributes = juce::AudioParameterFloatAttributes;

using ToText = juce::String (*)(float);
using FromText = float (*)(const juce::String&);

// The two function pointers are captured by value, so the returned attributes stay usable after
// this call and can be shared by many parameters. The formatter's second argument, a maximum text
// length, is ignored.
FloatAttributes makeAttributes(ToText toText, FromText fromText, const juce::String& label)
{
    return FloatAttributes()
        .withStringFromValueFunction([toText](float value, int) { return toText(value); })
        .withValueFromStringFunction([fromText](const juce::String& text) { return fromText(text); })
        .withLabel(label);
}

// The 1 is JUCE's version hint, which Audio Unit hosts rely on for parameter order. Parameters
// added in a later release should carry a higher hint, so this helper would not suit them
// unchanged.
juce::ParameterID pid(const juce::String& id) { return { id, 1 }; }

// A centre above zero skews the range so that the middle of the control's travel lands on that
// value; it has to lie strictly between start and end. With 5 to 500 and a centre of 80, position
// 0.5 gives 80 instead of 252.5. The default of 0 means linear, so zero or a negative value cannot
// be requested as a centre.
juce::NormalisableRange<float> range(float start, float end, float step, float centre = 0.0f)
{
    juce::NormalisableRange<float> r(start, end, step);
    if (centre > 0.0f)
        r.setSkewForCentre(centre);
    return r;
}
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout VelvaneProcessor::createLayout()
{
    namespace T = velvane::text;
    using juce::AudioParameterBool;
    using juce::AudioParameterChoice;
    using juce::AudioParameterFloat;

    // The seven text rules, each with its unit label; knob and percent rows share one
    // attribute set each.
    const auto knobText = makeAttributes(T::oneDecimal, T::parseNumber, {});
    const auto decibelText = makeAttributes(T::decibel, T::parseNumber, "dB");
    const auto percentText = makeAttributes(T::percent, T::parseNumber, "%");
    const auto timeText = makeAttributes(T::time, T::parseTime, "ms");
    const auto frequencyText = makeAttributes(T::frequency, T::parseFrequency, "Hz");
    const auto centsText = makeAttributes(T::cents, T::parseNumber, "cents");
    const auto micText = makeAttributes(T::micPosition, T::parseMicPosition, {});

    // The layout owns the parameters added to it. The lambdas below capture it and the attribute
    // sets by reference, which works because they are used only inside this function.
    Layout layout;
    auto knob = [&](const juce::String& id, const juce::String& name, float def) {
        layout.add(std::make_unique<AudioParameterFloat>(pid(id), name, range(0.0f, 10.0f, 0.01f), def, knobText));
    };
    auto percent = [&](const juce::String& id, const juce::String& name, float def) {
        layout.add(std::make_unique<AudioParameterFloat>(pid(id), name, range(0.0f, 100.0f, 0.1f), def, percentText));
    };
    auto toggle = [&](const juce::String& id, const juce::String& name, bool def) {
        layout.add(std::make_unique<AudioParameterBool>(pid(id), name, def));
    };
    auto choice = [&](const juce::String& id, const juce::String& name, const juce::StringArray& labels, int def) {
        layout.add(std::make_unique<AudioParameterChoice>(pid(id), name, labels, def));
    };
    auto number = [&](const juce::String& id, const juce::String& name, juce::NormalisableRange<float> r, float def,
                      const FloatAttributes& attributes) {
        layout.add(std::make_unique<AudioParameterFloat>(pid(id), name, r, def, attributes));
    };

    // The last argument is a position in the list, not a value, so 1 selects "4x".
    choice(ParamIDs::quality, "Quality", { "2x", "4x", "8x" }, 1);
    toggle(ParamIDs::bypass, "Bypass", false);
    number(ParamIDs::inGain, "Input", range(-24.0f, 24.0f, 0.01f), 0.0f, decibelText);
    number(ParamIDs::outGain, "Output", range(-24.0f, 24.0f, 0.01f), 0.0f, decibelText);
    // Presets store these positions, so amp 4 means "LASER". Appending a name keeps the positions
    // but shifts the normalised values: 4 is 4 / 5 = 0.8 with six entries and 4 / 6 with seven,
    // which would alter recorded host automation.
    choice(ParamIDs::amp, "Amp", { "GLASS", "PRISM", "CHROME", "STATIC", "LASER", "CAPTURE" }, 0);
    knob(ParamIDs::gain, "Gain", 5.0f);
    knob(ParamIDs::bass, "Bass", 5.0f);
    knob(ParamIDs::mid, "Mid", 5.0f);
    // Unlike its neighbours this rests at 5.5, which is also what a preset that omits treble will
    // get.
    knob(ParamIDs::treble, "Treble", 5.5f);
    knob(ParamIDs::presence, "Presence", 5.0f);
    knob(ParamIDs::depth, "Depth", 3.0f);
    knob(ParamIDs::master, "Master", 5.0f);

    // On by default, and no factory preset lists it, so applying any of them turns the gate on.
    toggle(ParamIDs::gateOn, "Gate On", true);
    number(ParamIDs::gateThresh, "Gate Threshold", range(-90.0f, -20.0f, 0.1f), -62.0f, decibelText);
    number(ParamIDs::gateRelease, "Gate Release", range(5.0f, 500.0f, 1.0f, 80.0f), 80.0f, timeText);

    toggle(ParamIDs::octOn, "Octave On", false);
    percent(ParamIDs::octLevel, "Octave Level", 70.0f);
    percent(ParamIDs::octDry, "Octave Dry", 70.0f);
    knob(ParamIDs::octTone, "Octave Tone", 4.0f);

    toggle(ParamIDs::compOn, "Comp On", false);
    knob(ParamIDs::compSustain, "Comp Sustain", 5.0f);
    number(ParamIDs::compAttack, "Comp Attack", range(0.5f, 50.0f, 0.1f, 8.0f), 6.0f, timeText);
    number(ParamIDs::compLevel, "Comp Level", range(-12.0f, 12.0f, 0.01f), 0.0f, decibelText);

    toggle(ParamIDs::swellOn, "Swell On", false);
    number(ParamIDs::swellRise, "Swell Rise", range(40.0f, 2500.0f, 1.0f, 400.0f), 450.0f, timeText);
    number(ParamIDs::swellSens, "Swell Sensitivity", range(-70.0f, -20.0f, 0.1f), -42.0f, decibelText);

    // Also on by default, so a preset mentions it only to switch the cabinet off, as "Amp Only (no
    // cab)" does.
    toggle(ParamIDs::cabOn, "Cab On", true);
    choice(ParamIDs::cab, "Cabinet",
           { "2x12 Open Back", "2x12 Vintage Alnico", "4x12 Vintage", "1x12 Open Back", "Custom IR" }, 0);
    number(ParamIDs::micPos, "Mic Position", range(0.0f, 100.0f, 0.1f), 25.0f, micText);
    // The centre is the geometric mean of the limits, about 77 Hz here and about 6325 Hz for the
    // high cut, so each half of the travel covers the same frequency ratio.
    number(ParamIDs::lowCut, "Low Cut", range(20.0f, 300.0f, 1.0f, std::sqrt(20.0f * 300.0f)), 60.0f, frequencyText);
    number(ParamIDs::highCut, "High Cut", range(2000.0f, 20000.0f, 1.0f, std::sqrt(2000.0f * 20000.0f)), 12000.0f,
           frequencyText);

    toggle(ParamIDs::modOn, "Mod On", false);
    choice(ParamIDs::modMode, "Mod Mode", { "Chorus", "Flanger" }, 0);
    number(ParamIDs::modRate, "Mod Rate", range(0.05f, 10.0f, 0.01f, 1.0f), 0.8f, frequencyText);
    knob(ParamIDs::modDepth, "Mod Depth", 5.0f);
    percent(ParamIDs::modMix, "Mod Mix", 50.0f);

    toggle(ParamIDs::tremOn, "Trem On", false);
    number(ParamIDs::tremRate, "Trem Rate", range(0.5f, 16.0f, 0.01f, 4.0f), 5.0f, frequencyText);
    toggle(ParamIDs::tremSync, "Trem Sync", false);
    choice(ParamIDs::tremDivision, "Trem Division", { "1/4", "1/8 D", "1/8", "1/8 T", "1/16", "1/16 T", "1/32" }, 2);
    percent(ParamIDs::tremDepth, "Trem Depth", 60.0f);
    knob(ParamIDs::tremShape, "Trem Shape", 3.0f);
    toggle(ParamIDs::tremStereo, "Trem Stereo", false);

    toggle(ParamIDs::detuneOn, "Detune On", false);
    number(ParamIDs::detuneCents, "Detune", range(0.0f, 30.0f, 0.1f), 9.0f, centsText);
    number(ParamIDs::detuneDelay, "Detune Delay", range(0.0f, 50.0f, 0.1f), 12.0f, timeText);
    percent(ParamIDs::detuneMix, "Detune Mix", 50.0f);

    toggle(ParamIDs::delayOn, "Delay On", false);
    number(ParamIDs::delayTime, "Delay Time", range(20.0f, 1500.0f, 1.0f, 350.0f), 380.0f, timeText);
    toggle(ParamIDs::delaySync, "Delay Sync", false);
    // This list starts at "1/2" while the tremolo's starts at "1/4", so equal positions name
    // different note lengths. Default 4 is "1/8 D".
    choice(ParamIDs::delayDivision, "Delay Division", { "1/2", "1/4 D", "1/4", "1/4 T", "1/8 D", "1/8", "1/8 T", "1/16" },
           4);
    percent(ParamIDs::delayFeedback, "Delay Feedback", 30.0f);
    knob(ParamIDs::delayTone, "Delay Tone", 5.0f);
    knob(ParamIDs::delayMod, "Delay Mod", 2.0f);
    percent(ParamIDs::delayMix, "Delay Mix", 25.0f);
    toggle(ParamIDs::delayPing, "Delay Ping-Pong", false);
    toggle(ParamIDs::delayAnalog, "Delay Analog", false);

    toggle(ParamIDs::reverbOn, "Reverb On", false);
    choice(ParamIDs::reverbMode, "Reverb Mode", { "Plate", "Hall", "Gated" }, 0);
    knob(ParamIDs::reverbSize, "Reverb Size", 5.0f);
    knob(ParamIDs::reverbTone, "Reverb Tone", 5.0f);
    number(ParamIDs::reverbPre, "Reverb Pre-delay", range(0.0f, 200.0f, 0.1f, 40.0f), 15.0f, timeText);
    percent(ParamIDs::reverbMix, "Reverb Mix", 20.0f);

    toggle(ParamIDs::vhsOn, "VHS On", false);
    knob(ParamIDs::vhsAmount, "VHS Amount", 3.0f);
    knob(ParamIDs::vhsWobble, "VHS Wobble", 5.0f);
    knob(ParamIDs::vhsNoise, "VHS Noise", 4.0f);
    // No factory preset lists this, so each one returns it to 100 percent when applied.
    percent(ParamIDs::vhsMix, "VHS Mix", 100.0f);
    return layout;
}
