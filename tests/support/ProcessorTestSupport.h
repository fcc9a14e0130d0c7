#pragma once
// Driving a VelvaneProcessor directly in tests: plain parameter values, host blocks and
// a host play head with a tempo.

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

// The largest difference between two buffers of the same shape.
inline double largestDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    double worst = 0.0;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            worst = std::max(worst, static_cast<double>(std::abs(a.getSample(ch, i) - b.getSample(ch, i))));
    return worst;
}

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
