#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
using Set = juce::AudioChannelSet;

juce::AudioProcessor::BusesLayout layout(const Set& in, const Set& out)
{
    juce::AudioProcessor::BusesLayout l;
    l.inputBuses.add(in);
    l.outputBuses.add(out);
    return l;
}

void setPlain(VelvaneProcessor& p, const juce::String& id, float plain)
{
    auto* param = p.valueTreeState.getParameter(id);
    param->setValueNotifyingHost(param->convertTo0to1(plain));
}

TEST(Processor, BusLayouts)
{
    VelvaneProcessor p;
    EXPECT_EQ(p.getName(), "Velvane");
    EXPECT_TRUE(p.checkBusesLayoutSupported(layout(Set::mono(), Set::mono())));
    EXPECT_TRUE(p.checkBusesLayoutSupported(layout(Set::mono(), Set::stereo())));
    EXPECT_TRUE(p.checkBusesLayoutSupported(layout(Set::stereo(), Set::mono())));
    EXPECT_TRUE(p.checkBusesLayoutSupported(layout(Set::stereo(), Set::stereo())));
    EXPECT_FALSE(p.checkBusesLayoutSupported(layout(Set::stereo(), Set::create5point1())));
    EXPECT_FALSE(p.checkBusesLayoutSupported(layout(Set::create5point1(), Set::stereo())));
    EXPECT_DOUBLE_EQ(p.getTailLengthSeconds(), 15.0);
    EXPECT_EQ(p.getNumPrograms(), 1);
    EXPECT_EQ(p.currentPreset.load(), 0);
}

TEST(Processor, BadPrepareArgumentsAreSafe)
{
    VelvaneProcessor p;
    p.prepareToPlay(48000.0, 0);
    EXPECT_EQ(p.getPreparedBlockSize(), 1);
    for (double rate : { 0.0, -44100.0, std::numeric_limits<double>::quiet_NaN() })
    {
        p.prepareToPlay(rate, 64);
        EXPECT_GT(p.getPreparedSampleRate(), 0.0);
        juce::AudioBuffer<float> buffer(2, 64);
        buffer.clear();
        juce::MidiBuffer midi;
        p.processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 64; ++i)
                ASSERT_TRUE(std::isfinite(buffer.getSample(ch, i)));
    }
}

TEST(Processor, ProcessingBeforePrepareGivesSilence)
{
    VelvaneProcessor p;
    juce::AudioBuffer<float> buffer(2, 64);
    buffer.clear();
    buffer.setSample(0, 3, 0.5f);
    juce::MidiBuffer midi;
    p.processBlock(buffer, midi);
    EXPECT_EQ(buffer.getMagnitude(0, 0, 64), 0.0f);
}

// What the host reads of the latency is written by the message thread alone: a prepare
// and a state restored on another thread leave it to the timer, which reports the restored
// Quality's before the first block; a state restored on the message thread, as hosts do,
// reports it at once (as the restore-order table in chain_test.cpp holds for every preset).
TEST(Processor, OnlyTheMessageThreadReportsTheLatency)
{
    auto stateWith = [](float quality) {
        VelvaneProcessor other;
        setPlain(other, ParamIDs::quality, quality);
        juce::MemoryBlock state;
        other.getStateInformation(state);
        return state;
    };
    const auto twoTimes = stateWith(0.0f), eightTimes = stateWith(2.0f);
    auto restore = [](VelvaneProcessor& p, const juce::MemoryBlock& state) {
        p.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    };

    VelvaneProcessor p;
    setPlain(p, ParamIDs::quality, 2.0f);
    std::thread([&] { p.prepareToPlay(48000.0, 256); }).join();
    EXPECT_EQ(p.getLatencySamples(), 0) << "reported off the message thread";
    p.reportLatencyToHost(); // the timer's tick
    const int atEightTimes = p.getLatencySamples();
    EXPECT_GT(atEightTimes, 0);

    std::thread([&] { restore(p, twoTimes); }).join();
    EXPECT_EQ(p.getLatencySamples(), atEightTimes) << "reported off the message thread";
    p.reportLatencyToHost();
    const int atTwoTimes = p.getLatencySamples();
    EXPECT_LT(atTwoTimes, atEightTimes);

    restore(p, eightTimes);
    EXPECT_EQ(p.getLatencySamples(), atEightTimes);
}

TEST(Processor, LatencyFollowsQuality)
{
    VelvaneProcessor p;
    p.prepareToPlay(48000.0, 256);
    int latency[3] = {};
    for (int q = 0; q < 3; ++q)
    {
        setPlain(p, ParamIDs::quality, static_cast<float>(q));
        juce::AudioBuffer<float> buffer(2, 256);
        juce::MidiBuffer midi;
        // On silence the amp fades out over 50 ms (2400 samples) before the change is
        // made, at the start of the chunk after: within the tenth block.
        for (int block = 0; block < 10; ++block)
        {
            buffer.clear();
            p.processBlock(buffer, midi);
        }
        EXPECT_EQ(p.getOversamplingIndex(), q);
        // The audio thread doesn't talk to the host: the next timer tick reports it.
        p.reportLatencyToHost();
        latency[q] = p.getLatencySamples();
        // The oversampler's latency with its integer compensation, rounded.
        juce::dsp::Oversampling<float> reference(1, static_cast<size_t>(q + 1),
                                                 juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, true);
        reference.initProcessing(256);
        EXPECT_EQ(latency[q], static_cast<int>(std::lround(reference.getLatencyInSamples()))) << q;
        EXPECT_GT(latency[q], 0);
    }
    EXPECT_LE(latency[0], latency[1]);
    EXPECT_LE(latency[1], latency[2]);
}

TEST(Processor, StateRoundTrip)
{
    VelvaneProcessor a;
    setPlain(a, ParamIDs::gain, 7.5f);
    setPlain(a, ParamIDs::amp, 2.0f);
    setPlain(a, ParamIDs::delayTime, 1234.0f);
    juce::MemoryBlock state;
    a.getStateInformation(state);

    VelvaneProcessor b;
    b.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    for (const auto& id : ParamIDs::all())
        EXPECT_FLOAT_EQ(b.valueTreeState.getRawParameterValue(id)->load(),
                        a.valueTreeState.getRawParameterValue(id)->load())
            << id;
}
} // namespace
