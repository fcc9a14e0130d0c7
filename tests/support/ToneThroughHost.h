#pragma once
// A steady tone played through the built plug-in, loaded through the VST3 boundary, with
// a host's sample-accurate automation; how a change sounds on it is judged by the switch
// measure and the burst (SwitchClicks.h).

#include "JuceTestSupport.h"
#include "SwitchClicks.h"
#include "tools/render/PluginHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace velvane::test
{
// A rate and a host block size.
struct Combination
{
    double rate;
    int block;
};

inline juce::String combinationText(Combination c)
{
    return juce::String(c.rate / 1000.0, 0) + " kHz, block " + juce::String(c.block);
}

// A change falls this many samples after a whole number of milliseconds: never on a
// block boundary (but at blocks of 1), and at 440 Hz well inside a cycle, where a step in
// a gain or a filter shows at its largest.
constexpr int kOffCycle = 37;

inline int samplesOf(double seconds, double rate) { return static_cast<int>(std::lround(seconds * rate)); }

// A fresh instance of the built plug-in (VELVANE_VST3_PATH) for a rate and host block
// size: `set` gives it settings, `play` prepares it and plays the steady tone through it
// with changes made as a host automating sample-accurately makes them (the block a change
// falls in is split there, the value set with a change gesture in between).
struct Player
{
    Combination at;
    std::unique_ptr<juce::AudioPluginInstance> plugin;

    explicit Player(Combination c) : at(c)
    {
        juce::String error;
        plugin = velvane::host::loadPlugin(juce::File(VELVANE_VST3_PATH), at.rate, at.block, error);
        EXPECT_NE(plugin, nullptr) << error;
    }

    bool set(const juce::String& id, float plain)
    {
        juce::String error;
        const bool ok = velvane::host::setPlainValue(*plugin, id, plain, error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    host::ParameterChange change(int sample, const juce::String& id, float plain)
    {
        juce::String error;
        host::ParameterChange c { sample, velvane::host::findParameter(*plugin, id), 0.0f };
        EXPECT_TRUE(velvane::host::normalisedForPlain(*plugin, id, plain, c.normalised, error)) << error;
        return c;
    }

    // `tone` gives the tone's shape (a phase move); its rate is the player's.
    juce::AudioBuffer<float> play(int samples, std::vector<host::ParameterChange> changes,
                                  velvane::test::SteadySine tone = {})
    {
        juce::AudioBuffer<float> output(2, samples);
        EXPECT_TRUE(velvane::host::prepare(*plugin, 2, at.rate, at.block));
        tone.rate = at.rate;
        tone.fill(output);
        velvane::host::process(*plugin, output, at.block, std::move(changes));
        plugin->releaseResources();
        EXPECT_TRUE(velvane::test::finiteAndNormal(output));
        return output;
    }
};
} // namespace velvane::test
