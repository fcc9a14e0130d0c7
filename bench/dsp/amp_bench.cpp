#include "dsp/AmpModel.h"
#include "dsp/CabinetIr.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

// Per-sample cost of the amp model at 192 kHz (4x oversampling of 48 kHz), one
// benchmark per voicing, on a 110 Hz tone at guitar level with the gain at 0.7.
static void BM_AmpModelProcess192k(benchmark::State& state)
{
    const double fs = 192000;
    const int voicing = (int) state.range(0);
    AmpModel amp;
    amp.setSampleRate(fs);
    amp.reset();
    amp.update(voicing, 0.7, 0.5, 0.5, 0.5, 0.5, 0.3, 0.5);

    std::vector<double> input(4096);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = 0.3 * std::sin(2 * std::numbers::pi * 110 * (double) i / fs);

    for (auto _ : state)
    {
        double acc = 0;
        for (double x : input)
            acc += amp.process(x);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t) input.size());
    state.SetLabel(kAmpVoicings[(size_t) voicing].name);
}
BENCHMARK(BM_AmpModelProcess192k)->DenseRange(0, kNumAmpVoicings - 1);

// One coefficient update (as run at most once per 16 host samples while a knob moves).
static void BM_AmpModelUpdate(benchmark::State& state)
{
    AmpModel amp;
    amp.setSampleRate(192000);
    double g = 0.0;
    for (auto _ : state)
    {
        g = g < 1.0 ? g + 0.001 : 0.0;
        amp.update(3, g, 0.5, 0.5, 0.5, 0.5, 0.3, 0.5);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AmpModelUpdate);

static void BM_BuildCabinetIr(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(buildCabinetIr(0));
}
BENCHMARK(BM_BuildCabinetIr)->Unit(benchmark::kMillisecond);
