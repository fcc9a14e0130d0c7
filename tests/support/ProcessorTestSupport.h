#pragma once
// Driving a VelvaneProcessor directly in tests: plain parameter values, host blocks and
// a host play head with a tempo.

#include "JuceTestSupport.h"
#include "SwitchClicks.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace velvane::test
{
inline void setPlain(VelvaneProcessor& p, const juce::String& id, float plain)
{
    auto* param = p.valueTreeState.getParameter(id);
    param->setValueNotifyingHost(param->convertTo0to1(plain));
}

// Processes `audio` in host blocks of `block` samples.
inline void processInBlocks(VelvaneProcessor& p, juce::AudioBuffer<float>& audio, int block)
{
    juce::MidiBuffer midi;
    for (int start = 0; start < audio.getNumSamples(); start += block)
    {
        const int n = std::min(block, audio.getNumSamples() - start);
        juce::AudioBuffer<float> view(audio.getArrayOfWritePointers(), audio.getNumChannels(), start, n);
        p.processBlock(view, midi);
    }
}

// The steady tone (SwitchClicks.h) played through a processor block after block, in
// stereo; `block` holds the output of the last one.
struct ToneThroughProcessor
{
    VelvaneProcessor& processor;
    juce::AudioBuffer<float> block;
    SteadySine tone;
    juce::MidiBuffer midi;

    ToneThroughProcessor(VelvaneProcessor& p, int blockSize) : processor(p), block(2, blockSize) {}

    void play()
    {
        tone.fill(block);
        processor.processBlock(block, midi);
    }
};

// A host's play head that reports a tempo (any value, also one a host should never
// send) and, optionally, a playing position.
struct TempoPlayHead : juce::AudioPlayHead
{
    double bpm = 120.0;
    std::optional<double> ppq;

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm(bpm);
        if (ppq)
        {
            info.setPpqPosition(*ppq);
            info.setIsPlaying(true);
        }
        return info;
    }
};
} // namespace velvane::test
