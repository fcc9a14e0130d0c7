/*
 * Turns parameter values into display text and typed text back into numbers. The formatters pick
 * unit and precision from the value's size. The parsers go through stripUnit, which removes at
 * most one suffix and can report which, so that the caller scales to ms or Hz. Display text is
 * rounded, so reading it back may give a slightly different value.
 */
#include "plugin/ValueText.h"

#include <cmath>

namespace velvane::text
{
int whole(float value)
{
    // nearbyint rounds to nearest with ties to even in the default rounding mode.
    return static_cast<int>(std::nearbyint(value));
}

juce::String oneDecimal(float value) { return juce::String(value, 1); }

juce::String decibel(float value)
{
    return (value > 0.0f ? "+" : "") + juce::String(value, 1) + " dB";
}

juce::String percent(float value) { return juce::String(whole(value)) + "%"; }

juce::String time(float value)
{
    if (value >= 1000.0f)
        return juce::String(value / 1000.0f, 2) + " s";
    return juce::String(whole(value)) + " ms";
}

juce::String frequency(float value)
{
    if (value < 10.0f)
        return juce::String(value, 2) + " Hz";
    if (value < 1000.0f)
        return juce::String(whole(value)) + " Hz";
    // 2500 gives "2.50 kHz", 12500 gives "12.5 kHz".
    return juce::String(value / 1000.0f, value < 10000.0f ? 2 : 1) + " kHz";
}

juce::String cents(float value) { return juce::String(value, 1) + " ct"; }

juce::String micPosition(float value)
{
    // Both limits are strict: 15 and 85 themselves show as percentages.
    if (value < 15.0f)
        return "Centre";
    if (value > 85.0f)
        return "Edge";
    return juce::String(whole(value)) + "%";
}

namespace
{
// The text without surrounding spaces, lower-cased, with the given unit suffixes
// removed (longest first); reports which suffix it removed.
juce::String stripUnit(const juce::String& text, std::initializer_list<const char*> units, int* which = nullptr)
{
    auto t = text.trim().toLowerCase();
    int index = 0;
    for (auto* unit : units)
    {
        // The first match wins: were "s" listed before "ms", "20 ms" would be taken for seconds.
        if (t.endsWith(unit))
        {
            if (which != nullptr)
                *which = index;
            return t.dropLastCharacters(juce::String(unit).length()).trim();
        }
        ++index;
    }
    if (which != nullptr)
        *which = -1;
    return t;
}
} // namespace

float parseNumber(const juce::String& text)
{
    return stripUnit(text, { "cents", "ct", "db", "%" }).getFloatValue();
}

float parseTime(const juce::String& text)
{
    int unit = -1;
    const auto number = stripUnit(text, { "ms", "s" }, &unit).getFloatValue();
    // Index 1 is "s", so "1.25 s" gives 1250; a bare number counts as ms.
    return unit == 1 ? number * 1000.0f : number;
}

float parseFrequency(const juce::String& text)
{
    int unit = -1;
    const auto number = stripUnit(text, { "khz", "hz", "k" }, &unit).getFloatValue();
    // "2.5k" and "2.5 kHz" both give 2500; a bare number counts as Hz.
    return (unit == 0 || unit == 2) ? number * 1000.0f : number;
}

float parseMicPosition(const juce::String& text)
{
    const auto t = text.trim().toLowerCase();
    if (t == "centre" || t == "center")
        return 0.0f;
    if (t == "edge")
        return 100.0f;
    return parseNumber(t);
}
} // namespace velvane::text
