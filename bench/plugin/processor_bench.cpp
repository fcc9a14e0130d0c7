// Real-time factor of the whole processor: 48 kHz, 256-sample blocks, stereo.
#include "capture/CaptureReader.h"
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"
#include "wavenet_writer.h"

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

// The standard WaveNet capture (two layer arrays, 16 then 8 channels) at 48 kHz.
juce::String standardCaptureText()
{
    const auto model = nam_test::standard_model();
    const auto weights = nam_test::random_weights(nam_test::ref_weight_count(model), 3, 0.2f);
    return nam_test::wavenet_model_document(model, weights).to_json().dump();
}

void runProcessor(benchmark::State& state, int amp, int quality, double rate = kRate)
{
    juce::ScopedJuceInitialiser_GUI juce;
    VelvaneProcessor p;
    if (amp >= 0)
    {
        setPlain(p, ParamIDs::amp, static_cast<float>(amp));
        setPlain(p, ParamIDs::quality, static_cast<float>(quality));
    }
    p.prepareToPlay(rate, kBlock);
    if (amp == 5)
    {
        juce::String error;
        auto capture = oanam::loadCaptureFromText(standardCaptureText(), "/bench/standard.nam", rate, std::nullopt, error);
        if (capture == nullptr)
        {
            state.SkipWithError(error.toRawUTF8());
            return;
        }
        p.captureSlot.install(std::move(capture), false);
    }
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
    const double audioSeconds = static_cast<double>(state.iterations()) * kBlock / rate;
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
// CAPTURE with the standard WaveNet capture: at 48 kHz it runs at the capture's rate, at
// 44.1 kHz the engine resamples to 48 kHz and back.
void BM_ProcessorCapture(benchmark::State& state)
{
    const double rate = static_cast<double>(state.range(0));
    state.SetLabel(rate == kRate ? "CAPTURE, no resampling" : "CAPTURE, resampling");
    runProcessor(state, 5, 1, rate);
}
BENCHMARK(BM_ProcessorCapture)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
