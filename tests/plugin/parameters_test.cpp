/*
 * Pins down how parameter values turn into text and back, and the parameter layout a host sees.
 * The first test calls the text functions directly, with no processor. The fixture tests each
 * start from a newly built processor and look parameters up by literal ID, so a changed ID, range,
 * default or skew shows up as a failure. The last test joins the two halves by sending values and
 * typed texts through the parameters themselves, where everything passes through the normalised 0
 * to 1 scale.
 */
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"
#include "plugin/ValueText.h"

#include <gtest/gtest.h>

namespace
{
using Text = juce::String (*)(float);
using Parse = float (*)(const juce::String&);

// Pairs a formatter with the parser that must read its output, so one row checks both directions.
struct TextCase
{
    Text text;
    Parse parse;
    float value;
    const char* expected;
};

TEST(ValueText, RulesAndEdges)
{
    namespace T = velvane::text;
    // Rows sit on both sides of each change of format: time turns from ms to s at 1000, while
    // frequency drops its decimals at 10, turns to kHz with two decimals at 1000 and keeps one
    // from 10000. Zero decibels takes no plus sign. Mic positions stay within 15 to 85, since
    // outside that the text is a word that no longer holds the number.
    const TextCase cases[] = {
        { T::oneDecimal, T::parseNumber, 5.5f, "5.5" },
        { T::oneDecimal, T::parseNumber, 5.0f, "5.0" },
        { T::decibel, T::parseNumber, 1.5f, "+1.5 dB" },
        { T::decibel, T::parseNumber, 0.0f, "0.0 dB" },
        { T::decibel, T::parseNumber, 0.5f, "+0.5 dB" },
        { T::decibel, T::parseNumber, -24.0f, "-24.0 dB" },
        { T::decibel, T::parseNumber, -62.0f, "-62.0 dB" },
        { T::percent, T::parseNumber, 70.0f, "70%" },
        { T::percent, T::parseNumber, 100.0f, "100%" },
        { T::percent, T::parseNumber, 0.0f, "0%" },
        { T::time, T::parseTime, 380.0f, "380 ms" },
        { T::time, T::parseTime, 999.0f, "999 ms" },
        { T::time, T::parseTime, 1000.0f, "1.00 s" },
        { T::time, T::parseTime, 1500.0f, "1.50 s" },
        { T::time, T::parseTime, 2.0f, "2 ms" },
        { T::time, T::parseTime, 4.0f, "4 ms" },
        { T::frequency, T::parseFrequency, 0.8f, "0.80 Hz" },
        { T::frequency, T::parseFrequency, 9.99f, "9.99 Hz" },
        { T::frequency, T::parseFrequency, 10.0f, "10 Hz" },
        { T::frequency, T::parseFrequency, 60.0f, "60 Hz" },
        { T::frequency, T::parseFrequency, 999.0f, "999 Hz" },
        { T::frequency, T::parseFrequency, 1000.0f, "1.00 kHz" },
        { T::frequency, T::parseFrequency, 6500.0f, "6.50 kHz" },
        { T::frequency, T::parseFrequency, 9990.0f, "9.99 kHz" },
        { T::frequency, T::parseFrequency, 10000.0f, "10.0 kHz" },
        { T::frequency, T::parseFrequency, 12000.0f, "12.0 kHz" },
        { T::frequency, T::parseFrequency, 20000.0f, "20.0 kHz" },
        { T::cents, T::parseNumber, 9.0f, "9.0 ct" },
        { T::micPosition, T::parseMicPosition, 25.0f, "25%" },
        { T::micPosition, T::parseMicPosition, 15.0f, "15%" },
        { T::micPosition, T::parseMicPosition, 85.0f, "85%" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.text(c.value), juce::String(c.expected)) << c.value;
        // Every text parses back to the value it shows.
        EXPECT_NEAR(c.parse(c.expected), c.value, 0.006f) << c.expected;
    }

    // Exact halves go to the even neighbour.
    EXPECT_EQ(T::time(2.5f), "2 ms");
    // Rounding halves upwards would give 4 here too; it is 2.5 giving 2 that tells the rules
    // apart, while this line rules out truncation.
    EXPECT_EQ(T::time(3.5f), "4 ms");
    EXPECT_EQ(T::percent(0.5f), "0%");
    EXPECT_EQ(T::percent(1.5f), "2%");

    // The words begin strictly outside the limits, as 15 and 85 themselves still read as
    // percentages in the table.
    EXPECT_EQ(T::micPosition(14.9f), "Centre");
    EXPECT_EQ(T::micPosition(85.1f), "Edge");
    // The words parse to the ends of the range, so 14.9 shown as "Centre" comes back as 0.
    EXPECT_FLOAT_EQ(T::parseMicPosition("Centre"), 0.0f);
    EXPECT_FLOAT_EQ(T::parseMicPosition("Edge"), 100.0f);

    // Typed texts with and without units.
    EXPECT_FLOAT_EQ(T::parseTime("380"), 380.0f);
    // Surrounding spaces and the unit's case must not matter, and seconds are scaled to
    // milliseconds.
    EXPECT_FLOAT_EQ(T::parseTime(" 1.5 S "), 1500.0f);
    EXPECT_FLOAT_EQ(T::parseFrequency("6.5k"), 6500.0f);
    EXPECT_FLOAT_EQ(T::parseFrequency("440"), 440.0f);
    EXPECT_FLOAT_EQ(T::parseNumber("-3 dB"), -3.0f);
}

struct Row
{
    const char* id;
    const char* name;
    float start, end, def;
};

class Layout : public ::testing::Test
{
protected:
    VelvaneProcessor processor;
    juce::RangedAudioParameter* param(const juce::String& id) { return processor.valueTreeState.getParameter(id); }
};

TEST_F(Layout, SixtyEightParametersInOrder)
{
    const auto& params = processor.getParameters();
    // Both sizes are asserted before the loop, which indexes the two lists in step.
    ASSERT_EQ(params.size(), 68);
    ASSERT_EQ(ParamIDs::all().size(), 68);
    for (int i = 0; i < 68; ++i)
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(params[i]);
        ASSERT_NE(ranged, nullptr);
        EXPECT_EQ(ranged->getParameterID(), ParamIDs::all()[i]);
        EXPECT_EQ(ranged->getVersionHint(), 1);
    }
    // The loop only proves that the two lists agree; these literals also fix the first two places
    // and the last.
    EXPECT_EQ(ParamIDs::all()[0], "quality");
    EXPECT_EQ(ParamIDs::all()[1], "bypass");
    EXPECT_EQ(ParamIDs::all()[67], "vhsMix");
    // Compares pointers: the host's bypass must be the very parameter held in the tree, not a
    // second one.
    EXPECT_EQ(processor.getBypassParameter(), param(ParamIDs::bypass));
}

TEST_F(Layout, RangesDefaultsAndNames)
{
    const Row rows[] = {
        { "inGain", "Input", -24, 24, 0 },          { "outGain", "Output", -24, 24, 0 },
        { "gain", "Gain", 0, 10, 5 },               { "treble", "Treble", 0, 10, 5.5f },
        { "depth", "Depth", 0, 10, 3 },             { "gateThresh", "Gate Threshold", -90, -20, -62 },
        { "gateRelease", "Gate Release", 5, 500, 80 }, { "octLevel", "Octave Level", 0, 100, 70 },
        { "octTone", "Octave Tone", 0, 10, 4 },     { "compAttack", "Comp Attack", 0.5f, 50, 6 },
        { "compLevel", "Comp Level", -12, 12, 0 },  { "swellRise", "Swell Rise", 40, 2500, 450 },
        { "swellSens", "Swell Sensitivity", -70, -20, -42 }, { "micPos", "Mic Position", 0, 100, 25 },
        { "lowCut", "Low Cut", 20, 300, 60 },       { "highCut", "High Cut", 2000, 20000, 12000 },
        { "modRate", "Mod Rate", 0.05f, 10, 0.8f }, { "tremRate", "Trem Rate", 0.5f, 16, 5 },
        { "tremDepth", "Trem Depth", 0, 100, 60 },  { "detuneCents", "Detune", 0, 30, 9 },
        { "detuneDelay", "Detune Delay", 0, 50, 12 }, { "delayTime", "Delay Time", 20, 1500, 380 },
        { "delayMod", "Delay Mod", 0, 10, 2 },      { "reverbPre", "Reverb Pre-delay", 0, 200, 15 },
        { "reverbMix", "Reverb Mix", 0, 100, 20 },  { "vhsMix", "VHS Mix", 0, 100, 100 },
    };
    for (const auto& r : rows)
    {
        auto* p = param(r.id);
        ASSERT_NE(p, nullptr) << r.id;
        EXPECT_EQ(p->getName(100), juce::String(r.name)) << r.id;
        const auto& range = p->getNormalisableRange();
        EXPECT_FLOAT_EQ(range.start, r.start) << r.id;
        EXPECT_FLOAT_EQ(range.end, r.end) << r.id;
        // The default is stored normalised, so it goes back through the range, skew included,
        // before it is compared in plain units; hence the small tolerance.
        EXPECT_NEAR(range.convertFrom0to1(p->getDefaultValue()), r.def, 1e-4f) << r.id;
    }

    auto choiceDefault = [&](const char* id) {
        auto* c = dynamic_cast<juce::AudioParameterChoice*>(param(id));
        // The cast to the base class is needed because the choice class declares its
        // getDefaultValue override private. A missing or differently typed parameter gives an
        // empty string, which fails the comparison instead of crashing.
        return c != nullptr ? c->choices[juce::roundToInt(c->convertFrom0to1(static_cast<juce::AudioProcessorParameter*>(c)->getDefaultValue()))] : juce::String();
    };
    EXPECT_EQ(choiceDefault("quality"), "4x");
    EXPECT_EQ(choiceDefault("amp"), "GLASS");
    EXPECT_EQ(choiceDefault("cab"), "2x12 Open Back");
    EXPECT_EQ(choiceDefault("tremDivision"), "1/8");
    EXPECT_EQ(choiceDefault("delayDivision"), "1/8 D");
    // The position matters as well as the name: the muted capture tests select CAPTURE by setting
    // the amp to plain value 5.
    EXPECT_EQ(dynamic_cast<juce::AudioParameterChoice*>(param("amp"))->choices[5], "CAPTURE");

    int switchesOn = 0;
    for (const auto& id : ParamIDs::all())
        if (id.endsWith("On"))
        {
            auto* b = dynamic_cast<juce::AudioParameterBool*>(param(id));
            ASSERT_NE(b, nullptr) << id;
            switchesOn += static_cast<juce::AudioProcessorParameter*>(b)->getDefaultValue() > 0.5f ? 1 : 0;
        }
    EXPECT_EQ(switchesOn, 2); // gate and cabinet
}

TEST_F(Layout, SkewCentresAndLabels)
{
    struct Centre
    {
        const char* id;
        float centre;
        float skew;
    };
    // The skew follows from the centre as log(0.5) / log((centre - start) / (end - start)). For
    // gateRelease, (80 - 5) / 495 = 0.1515 gives 0.3673. The centres of lowCut and highCut are
    // geometric means of their ends, such as sqrt(20 * 300) = 77.46.
    const Centre centres[] = {
        { "gateRelease", 80.0f, 0.3673f }, { "compAttack", 8.0f, 0.3673f }, { "swellRise", 400.0f, 0.3607f },
        { "lowCut", 77.46f, 0.4377f },     { "highCut", 6324.56f, 0.4861f }, { "modRate", 1.0f, 0.2951f },
        { "tremRate", 4.0f, 0.4658f },     { "delayTime", 350.0f, 0.4619f }, { "reverbPre", 40.0f, 0.4307f },
    };
    for (const auto& c : centres)
    {
        // A copy, so clearing its interval below leaves the parameter's own range alone.
        auto range = param(c.id)->getNormalisableRange();
        EXPECT_NEAR(range.skew, c.skew, 1e-4f) << c.id;
        range.interval = 0.0f; // before snapping to the step
        EXPECT_NEAR(range.convertFrom0to1(0.5f), c.centre, c.centre * 1e-4f) << c.id;
    }
    // The parameter's own conversion does snap, so 77.46 becomes 77 and 6324.56 becomes 6325.
    EXPECT_FLOAT_EQ(param("lowCut")->convertFrom0to1(0.5f), 77.0f);
    EXPECT_FLOAT_EQ(param("highCut")->convertFrom0to1(0.5f), 6325.0f);
    EXPECT_FLOAT_EQ(param("gain")->getNormalisableRange().skew, 1.0f);

    EXPECT_EQ(param("gateThresh")->getLabel(), "dB");
    EXPECT_EQ(param("octLevel")->getLabel(), "%");
    EXPECT_EQ(param("delayTime")->getLabel(), "ms");
    EXPECT_EQ(param("lowCut")->getLabel(), "Hz");
    EXPECT_EQ(param("detuneCents")->getLabel(), "cents");
    EXPECT_EQ(param("gain")->getLabel(), "");

    // Texts through the parameters, and host-typed texts back to values.
    auto textOf = [&](const char* id, float plain) {
        auto* p = param(id);
        // getText expects a normalised value, so the plain one is converted first.
        return p->getText(p->convertTo0to1(plain), 64);
    };
    EXPECT_EQ(textOf("delayTime", 1500.0f), "1.50 s");
    EXPECT_EQ(textOf("highCut", 6500.0f), "6.50 kHz");
    EXPECT_EQ(textOf("micPos", 10.0f), "Centre");
    EXPECT_EQ(textOf("inGain", 1.5f), "+1.5 dB");
    auto valueOf = [&](const char* id, const char* text) {
        auto* p = param(id);
        // getValueForText answers on the normalised scale, so the result is converted back to
        // plain units.
        return p->convertFrom0to1(p->getValueForText(text));
    };
    EXPECT_FLOAT_EQ(valueOf("delayTime", "1.50 s"), 1500.0f);
    EXPECT_FLOAT_EQ(valueOf("highCut", "6.50 kHz"), 6500.0f);
    EXPECT_FLOAT_EQ(valueOf("micPos", "Centre"), 0.0f);
    EXPECT_FLOAT_EQ(valueOf("inGain", "+1.5 dB"), 1.5f);
    EXPECT_FLOAT_EQ(valueOf("tremRate", "0.80 Hz"), 0.8f);
}
} // namespace
