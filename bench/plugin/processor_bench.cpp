// Real-time factor and share of one core of the whole processor: 48 kHz, stereo,
// 256-sample blocks unless a benchmark says otherwise.
#include "capture/CaptureReader.h"
#include "nam/simd/simd.h"
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"
#include "wavenet_writer.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <ctime>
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

using Settings = std::vector<std::pair<juce::String, float>>;

double threadSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Stereo noise of up to 0.3, the same in every benchmark: the processor's input.
juce::AudioBuffer<float> noiseInput(int samples)
{
    std::mt19937 random(1);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    juce::AudioBuffer<float> input(2, samples);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            input.setSample(ch, i, d(random));
    return input;
}

// `setup` runs after the settings, before prepareToPlay.
void runProcessor(benchmark::State& state, int amp, int quality, double rate = kRate, int blockSize = kBlock,
                  const Settings& settings = {}, const std::function<void(VelvaneProcessor&)>& setup = {})
{
    juce::ScopedJuceInitialiser_GUI juce;
    VelvaneProcessor p;
    if (amp >= 0)
    {
        setPlain(p, ParamIDs::amp, static_cast<float>(amp));
        setPlain(p, ParamIDs::quality, static_cast<float>(quality));
    }
    for (const auto& [id, value] : settings)
        setPlain(p, id, value);
    if (setup)
        setup(p);
    p.prepareToPlay(rate, blockSize);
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

    const auto input = noiseInput(256 * 64);
    juce::AudioBuffer<float> block(2, blockSize);
    juce::MidiBuffer midi;
    int offset = 0;
    const auto started = std::chrono::steady_clock::now();
    const double cpuStarted = threadSeconds();
    for (auto _ : state)
    {
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom(ch, 0, input, ch, offset, blockSize);
        p.processBlock(block, midi);
        benchmark::DoNotOptimize(block.getReadPointer(0));
        offset = (offset + blockSize) % input.getNumSamples();
    }
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double audioSeconds = static_cast<double>(state.iterations()) * blockSize / rate;
    state.counters["realtime_factor"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    // The share of one core the processor takes: wall time over audio time, in percent.
    state.counters["core_percent"] = benchmark::Counter(100.0 * wallSeconds / audioSeconds);
    // The same in this thread's CPU time, which other work on the machine does not inflate.
    state.counters["cpu_core_percent"] = benchmark::Counter(100.0 * (threadSeconds() - cpuStarted) / audioSeconds);
    state.SetItemsProcessed(state.iterations() * blockSize);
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

// CAPTURE with the standard WaveNet capture at a 44.1 kHz host in 64-sample blocks, on each
// vector kernel tier the machine runs (the neural engine and the rate conversion).
void BM_ProcessorCaptureTier(benchmark::State& state)
{
    const auto tier = static_cast<nam::simd::Tier>(state.range(0));
    if (!nam::simd::set_active_tier(tier))
    {
        state.SkipWithError("tier not supported here");
        return;
    }
    state.SetLabel(std::string("CAPTURE, 44.1 kHz, 64-sample blocks, ") + nam::simd::tier_name(tier));
    runProcessor(state, 5, 1, 44100.0, 64);
    nam::simd::set_active_tier(nam::simd::best_tier());
}
BENCHMARK(BM_ProcessorCaptureTier)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The default chain (GLASS at 4x, the first cabinet) with the octave, compressor, swell,
// modulation, detune, echo, reverb and tape sections on alone and all together, beside
// the same chain with them off, at 64 and 256-sample blocks. A section's own cost is its
// figure less the reference's.
constexpr const char* kEffectSections[] = { "reference: sections off",
                                            "octave",
                                            "compressor",
                                            "swell",
                                            "chorus",
                                            "flanger",
                                            "detune",
                                            "echo",
                                            "analog echo",
                                            "all six",
                                            "plate reverb",
                                            "hall reverb",
                                            "gated reverb",
                                            "tape",
                                            "tape, full wear",
                                            "all eight" };

// The settings of kEffectSections[index] (built when asked for: the parameter IDs are
// other files' statics).
Settings effectSettings(int index)
{
    const Settings each[] = {
        {},
        { { ParamIDs::octOn, 1.0f } },
        { { ParamIDs::compOn, 1.0f } },
        { { ParamIDs::swellOn, 1.0f } },
        { { ParamIDs::modOn, 1.0f } },
        { { ParamIDs::modOn, 1.0f }, { ParamIDs::modMode, 1.0f } },
        { { ParamIDs::detuneOn, 1.0f } },
        { { ParamIDs::delayOn, 1.0f } },
        { { ParamIDs::delayOn, 1.0f }, { ParamIDs::delayAnalog, 1.0f } },
        { { ParamIDs::octOn, 1.0f }, { ParamIDs::compOn, 1.0f }, { ParamIDs::swellOn, 1.0f }, { ParamIDs::modOn, 1.0f },
          { ParamIDs::detuneOn, 1.0f }, { ParamIDs::delayOn, 1.0f } },
        { { ParamIDs::reverbOn, 1.0f } },
        { { ParamIDs::reverbOn, 1.0f }, { ParamIDs::reverbMode, 1.0f } },
        { { ParamIDs::reverbOn, 1.0f }, { ParamIDs::reverbMode, 2.0f } },
        { { ParamIDs::vhsOn, 1.0f } },
        { { ParamIDs::vhsOn, 1.0f }, { ParamIDs::vhsAmount, 10.0f } },
        { { ParamIDs::octOn, 1.0f }, { ParamIDs::compOn, 1.0f }, { ParamIDs::swellOn, 1.0f }, { ParamIDs::modOn, 1.0f },
          { ParamIDs::detuneOn, 1.0f }, { ParamIDs::delayOn, 1.0f }, { ParamIDs::reverbOn, 1.0f },
          { ParamIDs::vhsOn, 1.0f } },
    };
    static_assert(std::size(each) == std::size(kEffectSections));
    return each[index];
}

void BM_ProcessorEffectSections(benchmark::State& state)
{
    const int index = static_cast<int>(state.range(0));
    const int blockSize = static_cast<int>(state.range(1));
    state.SetLabel(std::string(kEffectSections[index]) + ", " + std::to_string(blockSize) + "-sample blocks");
    runProcessor(state, -1, 1, kRate, blockSize, effectSettings(index));
}
BENCHMARK(BM_ProcessorEffectSections)
    ->ArgsProduct({ benchmark::CreateDenseRange(0, static_cast<int>(std::size(kEffectSections)) - 1, 1), { 64, 256 } })
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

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

// Every section of the chain on (the hall reverb, the tape at full wear), 8x LASER and a
// one-second user impulse response, beside the reference above. Argument: block size.
void BM_ProcessorEverythingOn(benchmark::State& state)
{
    const auto ir = writeOneSecondImpulseResponse();
    Settings settings;
    for (const auto* id : { &ParamIDs::gateOn, &ParamIDs::octOn, &ParamIDs::compOn, &ParamIDs::swellOn, &ParamIDs::cabOn,
                            &ParamIDs::modOn, &ParamIDs::tremOn, &ParamIDs::detuneOn, &ParamIDs::delayOn,
                            &ParamIDs::reverbOn, &ParamIDs::vhsOn })
        settings.emplace_back(*id, 1.0f);
    settings.emplace_back(ParamIDs::reverbMode, 1.0f);
    settings.emplace_back(ParamIDs::vhsAmount, 10.0f);
    runProcessor(state, 4, 2, kRate, static_cast<int>(state.range(0)), settings, [&](VelvaneProcessor& p) {
        if (!p.loadImpulseResponseFile(ir))
            state.SkipWithError("the impulse response did not load");
    });
    ir.deleteFile();
}
BENCHMARK(BM_ProcessorEverythingOn)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Every section that holds state between blocks switched on at its default settings:
// octave, compressor, swell, modulation, tremolo, detune, echo, reverb and tape.
Settings everyStatefulSection()
{
    Settings settings;
    for (const auto* id : { &ParamIDs::octOn, &ParamIDs::compOn, &ParamIDs::swellOn, &ParamIDs::modOn,
                            &ParamIDs::tremOn, &ParamIDs::detuneOn, &ParamIDs::delayOn, &ParamIDs::reverbOn,
                            &ParamIDs::vhsOn })
        settings.emplace_back(*id, 1.0f);
    return settings;
}

// The processor at 192 kHz in 64-sample blocks with every stateful section running, then
// the "Default" preset (every one of those sections off), timed block by block until
// every section has faded out and stopped; beside it (argument 0) the same run without
// the preset change. Each round starts with the sections switched on again and run for
// 0.1 s untimed. Counters: the median block, and the worst block of a round (the median
// of the rounds' worst blocks, so that one preemption of the thread does not decide it).
void BM_ProcessorPresetStopsEverySection(benchmark::State& state)
{
    constexpr double rate = 192000.0;
    constexpr int blockSize = 64;
    constexpr int warmUpBlocks = static_cast<int>(0.1 * rate) / blockSize;
    // The sections' fades fall below 1e-4 within 140 ms.
    constexpr int timedBlocks = static_cast<int>(0.25 * rate) / blockSize;
    const bool change = state.range(0) != 0;
    state.SetLabel(change ? "preset change stops every section" : "reference: no change");

    juce::ScopedJuceInitialiser_GUI juce;
    VelvaneProcessor p;
    const auto sectionsOn = everyStatefulSection();
    for (const auto& [id, value] : sectionsOn)
        setPlain(p, id, value);
    p.prepareToPlay(rate, blockSize);
    juce::Thread::sleep(200); // let the cabinet's impulse response load

    const auto input = noiseInput(blockSize * 1024);
    juce::AudioBuffer<float> block(2, blockSize);
    juce::MidiBuffer midi;
    int offset = 0;
    auto processOne = [&] {
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom(ch, 0, input, ch, offset, blockSize);
        const auto started = std::chrono::steady_clock::now();
        p.processBlock(block, midi);
        const auto took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
        benchmark::DoNotOptimize(block.getReadPointer(0));
        offset = (offset + blockSize) % input.getNumSamples();
        return took;
    };

    std::vector<double> blockMicros, worstMicros;
    blockMicros.reserve(static_cast<size_t>(timedBlocks) * 64);
    for (auto _ : state)
    {
        state.PauseTiming();
        for (const auto& [id, value] : sectionsOn)
            setPlain(p, id, value);
        for (int b = 0; b < warmUpBlocks; ++b)
            processOne();
        state.ResumeTiming();
        if (change)
            p.applyFactoryPreset(0);
        double worst = 0.0;
        for (int b = 0; b < timedBlocks; ++b)
        {
            const double took = processOne();
            blockMicros.push_back(took);
            worst = std::max(worst, took);
        }
        worstMicros.push_back(worst);
    }
    auto median = [](std::vector<double> v) {
        if (v.empty())
            return 0.0;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    state.counters["median_block_us"] = benchmark::Counter(median(blockMicros));
    state.counters["worst_block_us"] = benchmark::Counter(median(worstMicros));
    state.SetItemsProcessed(state.iterations() * timedBlocks * blockSize);
}
BENCHMARK(BM_ProcessorPresetStopsEverySection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30);
} // namespace

BENCHMARK_MAIN();
