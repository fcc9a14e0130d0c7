// Real-time factor of the whole processor: 48 kHz, 256-sample blocks unless a benchmark
// says otherwise, stereo.
#include "capture/CaptureReader.h"
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"
#include "wavenet_writer.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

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

// Audio seconds processed per second: the real-time factor; 100 / factor is the
// percentage of one core.
void reportRealtime(benchmark::State& state, int blockSize, double rate)
{
    const double audioSeconds = static_cast<double>(state.iterations()) * blockSize / rate;
    state.counters["realtime_factor"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(state.iterations() * blockSize);
}

// `setup` runs after prepareToPlay, before the cabinet settles.
void runProcessor(benchmark::State& state, int amp, int quality, double rate = kRate, int blockSize = kBlock,
                  const std::function<void(VelvaneProcessor&)>& setup = {})
{
    juce::ScopedJuceInitialiser_GUI juce;
    VelvaneProcessor p;
    if (amp >= 0)
    {
        setPlain(p, ParamIDs::amp, static_cast<float>(amp));
        setPlain(p, ParamIDs::quality, static_cast<float>(quality));
    }
    p.prepareToPlay(rate, blockSize);
    if (setup)
        setup(p);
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
    juce::AudioBuffer<float> input(2, blockSize * 64);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            input.setSample(ch, i, d(random));
    juce::AudioBuffer<float> block(2, blockSize);
    juce::MidiBuffer midi;
    int offset = 0;
    for (auto _ : state)
    {
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom(ch, 0, input, ch, offset, blockSize);
        p.processBlock(block, midi);
        benchmark::DoNotOptimize(block.getReadPointer(0));
        offset = (offset + blockSize) % input.getNumSamples();
    }
    reportRealtime(state, blockSize, rate);
}

// The default chain: the reference for every other figure. Argument: block size.
void BM_ProcessorDefault(benchmark::State& state) { runProcessor(state, -1, 1, kRate, static_cast<int>(state.range(0))); }
BENCHMARK(BM_ProcessorDefault)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();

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

// A one-second user impulse response: decaying noise, mono, 48 kHz, in a temporary file.
juce::File writeOneSecondImpulseResponse()
{
    const auto file = juce::File::createTempFile(".wav");
    juce::AudioBuffer<float> ir(1, 48000);
    std::mt19937 random(2);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (int i = 0; i < ir.getNumSamples(); ++i)
        ir.setSample(0, i, d(random) * std::exp(-static_cast<float>(i) / 6000.0f));
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(new juce::FileOutputStream(file), 48000.0, 1, 24, {}, 0));
    if (writer != nullptr)
        writer->writeFromAudioSampleBuffer(ir, 0, ir.getNumSamples());
    return file;
}

// Every section of the chain on, 8x LASER and a one-second user impulse response.
// Argument: block size.
void BM_ProcessorEverythingOn(benchmark::State& state)
{
    const auto ir = writeOneSecondImpulseResponse();
    runProcessor(state, 4, 2, kRate, static_cast<int>(state.range(0)), [&](VelvaneProcessor& p) {
        for (const auto* id : { &ParamIDs::gateOn, &ParamIDs::octOn, &ParamIDs::compOn, &ParamIDs::swellOn,
                                &ParamIDs::cabOn, &ParamIDs::modOn, &ParamIDs::tremOn, &ParamIDs::detuneOn,
                                &ParamIDs::delayOn, &ParamIDs::reverbOn, &ParamIDs::vhsOn })
            setPlain(p, *id, 1.0f);
        setPlain(p, ParamIDs::reverbMode, 1.0f);
        setPlain(p, ParamIDs::vhsAmount, 10.0f);
        if (!p.loadImpulseResponseFile(ir))
            state.SkipWithError("the impulse response did not load");
    });
    ir.deleteFile();
}
BENCHMARK(BM_ProcessorEverythingOn)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 64 blocks of noise at +-0.3.
std::vector<float> noiseInput(int blockSize)
{
    std::mt19937 random(1);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    std::vector<float> v(static_cast<size_t>(blockSize) * 64);
    for (auto& x : v)
        x = d(random);
    return v;
}

// The reverb and the tape alone, stereo, run the way the chain runs them: settings once
// per block (`update`), then every sample (`process`, in place).
template <typename Update, typename Process>
void runEffectAlone(benchmark::State& state, Update update, Process process)
{
    const int blockSize = static_cast<int>(state.range(0));
    const auto input = noiseInput(blockSize);
    std::vector<float> left(static_cast<size_t>(blockSize)), right(left.size());
    juce::ScopedNoDenormals noDenormals;
    size_t offset = 0;
    for (auto _ : state)
    {
        std::copy_n(input.begin() + static_cast<long>(offset), left.size(), left.begin());
        std::copy_n(input.begin() + static_cast<long>(offset), right.size(), right.begin());
        offset = (offset + left.size()) % input.size();
        update();
        for (size_t i = 0; i < left.size(); ++i)
            process(left[i], right[i]);
        benchmark::DoNotOptimize(left.data());
    }
    reportRealtime(state, blockSize, kRate);
}

// Arguments: block size, reverb mode.
void BM_ReverbAlone(benchmark::State& state)
{
    FdnReverb reverb;
    reverb.prepare(kRate);
    runEffectAlone(
        state, [&] { reverb.update(static_cast<int>(state.range(1)), 0.7f, 0.5f, 15.0f); },
        [&](float& l, float& r) { reverb.process(l, r, l, r); });
}
BENCHMARK(BM_ReverbAlone)->ArgsProduct({ { 64, 256 }, { 0, 1, 2 } })->Unit(benchmark::kMicrosecond)->UseRealTime();

// Arguments: block size, tape amount x 10 (3: no random events; 10: every fault).
void BM_TapeAlone(benchmark::State& state)
{
    VhsTape tape;
    tape.prepare(kRate);
    runEffectAlone(
        state, [&] { tape.update(static_cast<float>(state.range(1)) / 10.0f, 0.5f, 0.4f); },
        [&](float& l, float& r) { tape.process(l, r); });
}
BENCHMARK(BM_TapeAlone)->ArgsProduct({ { 64, 256 }, { 3, 10 } })->Unit(benchmark::kMicrosecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
