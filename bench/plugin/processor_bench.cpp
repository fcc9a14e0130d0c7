// Real-time factor of the whole processor: 48 kHz, 256-sample blocks, stereo.
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <random>

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

void setPlain(VelvaneProcessor& p, const juce::String& id, float plain)
{
    auto* param = p.valueTreeState.getParameter(id);
    param->setValueNotifyingHost(param->convertTo0to1(plain));
}

void runProcessor(benchmark::State& state, int amp, int quality)
{
    juce::ScopedJuceInitialiser_GUI juce;
    VelvaneProcessor p;
    if (amp >= 0)
    {
        setPlain(p, ParamIDs::amp, static_cast<float>(amp));
        setPlain(p, ParamIDs::quality, static_cast<float>(quality));
    }
    p.prepareToPlay(kRate, kBlock);
    juce::Thread::sleep(200); // let the cabinet's impulse response load

    std::mt19937 random(1);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    juce::AudioBuffer<float> input(2, kBlock * 64);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            input.setSample(ch, i, d(random));
    juce::AudioBuffer<float> block(2, kBlock);
    juce::MidiBuffer midi;
    int offset = 0;
    for (auto _ : state)
    {
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom(ch, 0, input, ch, offset, kBlock);
        p.processBlock(block, midi);
        benchmark::DoNotOptimize(block.getReadPointer(0));
        offset = (offset + kBlock) % input.getNumSamples();
    }
    const double audioSeconds = static_cast<double>(state.iterations()) * kBlock / kRate;
    state.counters["realtime_factor"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(state.iterations() * kBlock);
}

void BM_ProcessorDefault(benchmark::State& state) { runProcessor(state, -1, 1); }
BENCHMARK(BM_ProcessorDefault)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ProcessorAmp(benchmark::State& state)
{
    const char* names[] = { "GLASS", "PRISM", "CHROME", "STATIC", "LASER" };
    state.SetLabel(std::string(names[state.range(0)]) + " " + std::to_string(2 << state.range(1)) + "x");
    runProcessor(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}
BENCHMARK(BM_ProcessorAmp)->ArgsProduct({ { 0, 1, 2, 3, 4 }, { 0, 1, 2 } })->Unit(benchmark::kMicrosecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
