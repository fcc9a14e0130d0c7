#pragma once

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

// One factory preset: the parameters it sets, as (parameter ID, plain value) pairs.
// Plain values are what the parameters themselves hold: a choice is its index, a
// switch 1 or 0, gains in dB, percentages in percent, times in ms, rates in Hz.
// Every parameter a preset does not list goes back to its default when the preset is
// applied, except bypass, quality and inGain, which presets never touch.
struct FactoryPreset
{
    juce::String category; // empty for "Default"
    juce::String name;
    juce::String description;
    std::vector<std::pair<juce::String, float>> settings;
};

// The 33 factory presets in index order; index 0 is "Default". Built on the first call
// (thread-safe) and never changed afterwards, shared by every instance.
const std::vector<FactoryPreset>& getFactoryPresets();
