#pragma once

#include <juce_core/juce_core.h>

// The texts the host shows for parameter values, and their inverses, so that a value
// typed into a host ("1.50 s", "6.50 kHz", "Centre", "+1.5 dB") comes back as the value
// the text means.
namespace velvane::text
{
// The nearest integer, an exact half going to the even neighbour.
int whole(float value);

juce::String oneDecimal(float value);
juce::String decibel(float value);
juce::String percent(float value);
juce::String time(float value);        // milliseconds
juce::String frequency(float value);   // hertz
juce::String cents(float value);
juce::String micPosition(float value); // percent of the way from centre to edge

float parseNumber(const juce::String& text);      // one-decimal, decibel, percent and cents texts
float parseTime(const juce::String& text);        // "380 ms", "1.50 s", "380"
float parseFrequency(const juce::String& text);   // "0.80 Hz", "6.50 kHz", "60"
float parseMicPosition(const juce::String& text); // "Centre", "Edge", "25%"
} // namespace velvane::text
