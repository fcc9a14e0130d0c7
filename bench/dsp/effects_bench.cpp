// Per-sample cost of the chain's effect blocks at 48 kHz with the parameters' default
// settings, as a share of one core, beside a single biquad low-pass measured the same
// way in the same run.
#include "dsp/Biquad.h"
#include "dsp/ChorusFlanger.h"
#include "dsp/Compressor.h"
#include "dsp/DetunePair.h"
#include "dsp/EchoDelay.h"
#include "dsp/FdnReverb.h"
#include "dsp/OctaveDown.h"
#include "dsp/VhsTape.h"
#include "dsp/VolumeSwell.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace
{
// Blocks are prepared at this rate, and measure divides by it to turn samples into seconds of
// audio, so a benchmark that prepared its block at another rate would report a wrong core_percent.
constexpr double kRate = 48000.0;

// The seed is fixed, so every benchmark gets the same samples on every run and the figures can be
// compared.
std::vector<float> noise(size_t count)
{
    std::vector<float> x(count);
    uint32_t seed = 7;
    for (float& v : x)
    {
        // Unsigned overflow wraps modulo 2^32, which serves as the generator's modulus.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly. Dividing by 2^23 gives 0 up to just under 2, so a
        // shifted value of 0 becomes -0.3, 2^23 becomes 0, and the largest stays just below 0.3.
        v = 0.3f * (static_cast<float>(seed >> 8) / static_cast<float>(1u << 23) - 1.0f);
    }
    return x;
}

// Runs `perSample` over a stereo block again and again; reports the share of one core
// that processing 48 kHz audio this way takes.
template <typename PerSample>
void measure(benchmark::State& state, PerSample perSample)
{
    const auto left = noise(4096);
    std::vector<float> l(left.size()), r(left.size());
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        // perSample writes its result over its input, so both channels are refilled each pass;
        // otherwise the next pass would process the previous output. The sizes already match, so
        // the copy doesn't allocate, but its time counts in every figure, the reference's
        // included.
        l = left;
        r = left;
        for (size_t i = 0; i < l.size(); ++i)
            perSample(l[i], r[i]);
        benchmark::DoNotOptimize(l.data());
        benchmark::DoNotOptimize(r.data());
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // One iteration is 4096 samples, or about 85.3 ms of audio. 1000 iterations make 85.3 s, and
    // if they took 0.853 s of wall time, core_percent is 1.
    const double audio = static_cast<double>(state.iterations()) * static_cast<double>(l.size()) / kRate;
    state.counters["core_percent"] = benchmark::Counter(100.0 * wall / audio);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(l.size()));
}
} // namespace

static void BM_ReferenceBiquad(benchmark::State& state)
{
    Biquad f;
    designLowPass(f, kRate, 1600.0, 0.7);
    // A mono block leaves the right channel alone, though measure still copies it, so the overhead
    // matches that of the stereo blocks.
    measure(state, [&](float& l, float&) { l = static_cast<float>(f.process(l)); });
}
BENCHMARK(BM_ReferenceBiquad);

static void BM_OctaveDown(benchmark::State& state)
{
    OctaveDown fx;
    fx.prepare(kRate);
    fx.setParameters(0.7f, 0.7f, 0.4);
    measure(state, [&](float& l, float&) { l = fx.process(l); });
}
BENCHMARK(BM_OctaveDown);

static void BM_Compressor(benchmark::State& state)
{
    Compressor fx;
    fx.prepare(kRate);
    fx.setParameters(0.5, 6.0, 0.0);
    measure(state, [&](float& l, float&) { l = fx.process(l); });
}
BENCHMARK(BM_Compressor);

static void BM_VolumeSwell(benchmark::State& state)
{
    VolumeSwell fx;
    fx.prepare(kRate);
    fx.setParameters(450.0, -42.0);
    measure(state, [&](float& l, float&) { l = fx.process(l); });
}
BENCHMARK(BM_VolumeSwell);

static void BM_ChorusFlanger(benchmark::State& state)
{
    ChorusFlanger fx;
    fx.prepare(kRate);
    fx.setParameters(static_cast<int>(state.range(0)), 0.8, 0.5, 0.5f);
    state.SetLabel(state.range(0) == ChorusFlanger::chorus ? "chorus" : "flanger");
    measure(state, [&](float& l, float& r) { fx.process(l, l, r); });
}
BENCHMARK(BM_ChorusFlanger)->Arg(ChorusFlanger::chorus)->Arg(ChorusFlanger::flanger);

static void BM_DetunePair(benchmark::State& state)
{
    DetunePair fx;
    fx.prepare(kRate);
    fx.setParameters(9.0, 12.0, 0.5f);
    measure(state, [&](float& l, float& r) { fx.process(l, r, l, r); });
}
BENCHMARK(BM_DetunePair);

static void BM_EchoDelay(benchmark::State& state)
{
    const bool analog = state.range(0) != 0;
    EchoDelay fx;
    fx.prepare(kRate);
    fx.update(380.0, 0.3, EchoDelay::toneFrequency(0.5), false, 0.2, analog);
    state.SetLabel(analog ? "analog" : "digital");
    measure(state, [&](float& l, float& r) { fx.process(l, r, 0.25f); });
}
BENCHMARK(BM_EchoDelay)->Arg(0)->Arg(1);

static void BM_FdnReverb(benchmark::State& state)
{
    // The mode argument indexes this array directly, so the names must stay in the order of the
    // enumerators' values. A mode registered below without a name here would read past the end.
    const char* modes[] = { "plate", "hall", "gated" };
    FdnReverb fx;
    fx.prepare(kRate);
    fx.update(static_cast<int>(state.range(0)), 0.5f, 0.5f, 15.0f);
    state.SetLabel(modes[state.range(0)]);
    measure(state, [&](float& l, float& r) { fx.process(l, r, l, r); });
}
BENCHMARK(BM_FdnReverb)->Arg(FdnReverb::Plate)->Arg(FdnReverb::Hall)->Arg(FdnReverb::Gated);

// Wear 3: no random faults; wear 10: every fault, and the permanent bit crush.
static void BM_VhsTape(benchmark::State& state)
{
    VhsTape fx;
    fx.prepare(kRate);
    // Benchmark arguments are integers, so wear is passed in tenths: 3 becomes 0.3 and 10 becomes
    // 1.0.
    fx.update(static_cast<float>(state.range(0)) / 10.0f, 0.5f, 0.4f);
    state.SetLabel("wear " + std::to_string(state.range(0)));
    measure(state, [&](float& l, float& r) { fx.process(l, r); });
}
BENCHMARK(BM_VhsTape)->Arg(3)->Arg(10);

// Defines main for the whole executable, so no other source linked into it may do the same.
BENCHMARK_MAIN();
