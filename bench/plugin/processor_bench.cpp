// Real-time factor and share of one core of the whole processor: 48 kHz, stereo,
// 256-sample blocks unless a benchmark says otherwise.
#include "capture/CaptureReader.h"
#include "nam/simd/simd.h"
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"
#include "tools/render/PluginHost.h"
#include "wavenet_writer.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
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
    state.SetLabel(juce::exactlyEqual(rate, kRate) ? "CAPTURE, no resampling" : "CAPTURE, resampling");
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

// What gliding costs: two processors with every stateful section on, in 64-sample
// blocks, one with its knobs held, the other with every continuous knob on its own
// triangle across its range, a new value every 10 ms, so that its glides never settle;
// the two run block about block and each block is timed. Counters: the median block of
// each and the median ratio, moving over held.
void BM_ProcessorKnobsMoving(benchmark::State& state)
{
    constexpr int blockSize = 64;
    const double rate = static_cast<double>(state.range(0));
    state.SetLabel(std::to_string(state.range(0) / 1000) + " kHz, every section on, knobs moving against held");
    juce::ScopedJuceInitialiser_GUI juce;
    VelvaneProcessor held, moving;
    std::vector<juce::RangedAudioParameter*> knobs;
    for (auto* p : { &held, &moving })
    {
        for (const auto& [id, value] : everyStatefulSection())
            setPlain(*p, id, value);
        p->prepareToPlay(rate, blockSize);
    }
    for (auto* param : moving.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(param))
            if (!ranged->isDiscrete() && !ranged->isBoolean())
                knobs.push_back(ranged);

    const auto input = noiseInput(256 * 64);
    juce::AudioBuffer<float> block(2, blockSize);
    juce::MidiBuffer midi;
    std::vector<double> heldSeconds, movingSeconds;
    const int blocksPerChange = std::max(1, static_cast<int>(0.01 * rate) / blockSize);
    int offset = 0, blocks = 0, changes = 0;
    for (auto _ : state)
    {
        if (blocks++ % blocksPerChange == 0)
        {
            ++changes;
            for (size_t k = 0; k < knobs.size(); ++k)
            {
                const float u = std::fmod(static_cast<float>(changes) / 20.0f + static_cast<float>(k) / 44.0f, 2.0f);
                knobs[k]->setValueNotifyingHost(u < 1.0f ? u : 2.0f - u);
            }
        }
        for (auto* p : { &held, &moving })
        {
            for (int ch = 0; ch < 2; ++ch)
                block.copyFrom(ch, 0, input, ch, offset, blockSize);
            const auto started = std::chrono::steady_clock::now();
            p->processBlock(block, midi);
            (p == &held ? heldSeconds : movingSeconds)
                .push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            benchmark::DoNotOptimize(block.getReadPointer(0));
        }
        offset = (offset + blockSize) % input.getNumSamples();
    }
    std::vector<double> ratios;
    for (size_t i = 0; i < heldSeconds.size(); ++i)
        ratios.push_back(movingSeconds[i] / std::max(heldSeconds[i], 1e-9));
    state.counters["held_us"] = benchmark::Counter(1e6 * median(heldSeconds));
    state.counters["moving_us"] = benchmark::Counter(1e6 * median(movingSeconds));
    state.counters["ratio"] = benchmark::Counter(median(ratios));
    state.SetItemsProcessed(state.iterations() * blockSize);
}
BENCHMARK(BM_ProcessorKnobsMoving)->Arg(48000)->Arg(96000)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
    state.counters["median_block_us"] = benchmark::Counter(median(blockMicros));
    state.counters["worst_block_us"] = benchmark::Counter(median(worstMicros));
    state.SetItemsProcessed(state.iterations() * timedBlocks * blockSize);
}
BENCHMARK(BM_ProcessorPresetStopsEverySection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30);

// The built plug-in against a previous version of it, in the same run: both VST3 bundles
// loaded side by side through the framework's VST3 hosting, as a DAW loads them, at
// 48 kHz, stereo, in 64-sample blocks, with the default chain (argument 0) or every
// section on (argument 1), or at 44.1 kHz in CAPTURE with the standard capture, which
// the engine then resamples (argument 2). The two process the same blocks in turn, the
// order swapped every block, so that whatever else loads the machine loads both alike.
// Counters: each one's median time per block, and `ratio`, the median over the blocks
// of the current version's time over the previous one's on the same block (a moment's
// load on the machine hits both sides of a ratio); `difference` is the largest
// difference between the two outputs (0 for two copies of one build).
//
// The previous version is the bundle that VELVANE_PREVIOUS_VST3 names; unset, only the
// current one runs. To build an older commit into a folder of its own:
//   git worktree add /tmp/velvane-previous COMMIT
//   (cd /tmp/velvane-previous && VELVANE_JOBS=3 ./velvane build Velvane_VST3)
//   export VELVANE_PREVIOUS_VST3=/tmp/velvane-previous/build/plugin/Velvane_artefacts/Release/VST3/Velvane.vst3
//   build/bench/plugin/plugin_bench --benchmark_filter=AgainstThePreviousVersion
// (A module is loaded once per path: comparing a build with itself needs a copy of its
// bundle in another folder.)
void BM_PluginAgainstThePreviousVersion(benchmark::State& state)
{
    constexpr int blockSize = 64;
    const bool everySection = state.range(0) == 1;
    const bool capture = state.range(0) == 2;
    const double rate = capture ? 44100.0 : kRate;
    juce::ScopedJuceInitialiser_GUI juce;
    struct Version
    {
        const char* name;
        juce::File bundle;
        std::unique_ptr<juce::AudioPluginInstance> plugin {};
        std::vector<double> seconds {}; // per block
        juce::AudioBuffer<float> block { 2, blockSize };
    };
    std::vector<Version> versions;
    versions.push_back({ "current", juce::File(VELVANE_VST3_PATH) });
    if (const char* previous = std::getenv("VELVANE_PREVIOUS_VST3"))
        versions.push_back({ "previous", juce::File(juce::String::fromUTF8(previous)) });
    state.SetLabel(std::string(everySection ? "every section on" : capture ? "CAPTURE, 44.1 kHz" : "default chain")
                   + (versions.size() > 1 ? ", current against previous" : ", current only"));

    const Settings settings = everySection ? everyStatefulSection() : Settings {};
    const juce::TemporaryFile captureFile(".nam");
    if (capture && !captureFile.getFile().replaceWithText(standardCaptureText()))
    {
        state.SkipWithError("couldn't write the capture");
        return;
    }
    for (auto& v : versions)
    {
        juce::String error;
        v.plugin = velvane::host::loadPlugin(v.bundle, rate, blockSize, error);
        if (v.plugin == nullptr || (capture && !velvane::host::restoreCapture(*v.plugin, captureFile.getFile(), error)))
        {
            state.SkipWithError((std::string(v.name) + ": " + error.toStdString()).c_str());
            return;
        }
        for (const auto& [id, value] : settings)
            velvane::host::setPlainValue(*v.plugin, id, value, error);
        velvane::host::prepare(*v.plugin, 2, rate, blockSize);
    }

    const auto input = noiseInput(256 * 64);
    juce::MidiBuffer midi;
    int offset = 0;
    bool swapped = false;
    double difference = 0.0;
    for (auto _ : state)
    {
        for (size_t k = 0; k < versions.size(); ++k)
        {
            auto& v = versions[swapped ? versions.size() - 1 - k : k];
            for (int ch = 0; ch < 2; ++ch)
                v.block.copyFrom(ch, 0, input, ch, offset, blockSize);
            const auto started = std::chrono::steady_clock::now();
            v.plugin->processBlock(v.block, midi);
            v.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            benchmark::DoNotOptimize(v.block.getReadPointer(0));
        }
        if (versions.size() > 1)
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    difference = std::max(difference, static_cast<double>(std::abs(versions[0].block.getSample(ch, i)
                                                                                   - versions[1].block.getSample(ch, i))));
        swapped = !swapped;
        offset = (offset + blockSize) % input.getNumSamples();
    }
    for (const auto& v : versions)
        state.counters[std::string(v.name) + "_us"] = benchmark::Counter(1e6 * median(v.seconds));
    if (versions.size() > 1)
    {
        std::vector<double> ratios;
        for (size_t i = 0; i < versions[0].seconds.size(); ++i)
            ratios.push_back(versions[0].seconds[i] / std::max(versions[1].seconds[i], 1e-9));
        state.counters["ratio"] = benchmark::Counter(median(ratios));
        state.counters["difference"] = benchmark::Counter(difference);
    }
    for (auto& v : versions)
        v.plugin->releaseResources();
    state.SetItemsProcessed(state.iterations() * blockSize);
}
BENCHMARK(BM_PluginAgainstThePreviousVersion)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
