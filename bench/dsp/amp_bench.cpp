#include "dsp/AmpModel.h"
#include "dsp/CabinetIr.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <numbers>
#include <vector>

namespace
{
// Guitar-level input after the chain's input stage: uniform noise at +-level (a hard
// case for the saturators: every sample is new, and the sign flips at random).
std::vector<double> noiseInput(size_t count, double level)
{
    std::vector<double> input(count);
    uint32_t seed = 1;
    for (double& x : input)
    {
        seed = seed * 1664525u + 1013904223u;
        x = level * ((double) (seed >> 8) / (double) (1u << 23) - 1.0);
    }
    return input;
}

AmpModel preparedAmp(int voicing)
{
    AmpModel amp;
    amp.setSampleRate(192000);
    amp.reset();
    amp.update(voicing, 0.7, 0.5, 0.5, 0.5, 0.5, 0.3, 0.5);
    return amp;
}

void label(benchmark::State& state)
{
    state.SetLabel(std::string(kAmpVoicings[(size_t) state.range(0)].name) + " +-"
                   + std::to_string(state.range(1) / 10.0).substr(0, 3));
}
} // namespace

// Per-sample cost of the amp model at 192 kHz (4x oversampling of 48 kHz), one
// sample per call, per voicing, gain 0.7, noise at +-0.3 and +-1.0.
static void BM_AmpModelProcess192k(benchmark::State& state)
{
    AmpModel amp = preparedAmp((int) state.range(0));
    const std::vector<double> input = noiseInput(4096, (double) state.range(1) / 10.0);
    for (auto _ : state)
    {
        double acc = 0;
        for (double x : input)
            acc += amp.process(x);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t) input.size());
    label(state);
}
BENCHMARK(BM_AmpModelProcess192k)->ArgsProduct({{0, 1, 2, 3, 4}, {3, 10}});

// The same in blocks of 64 samples, as the chain runs it between knob moves.
static void BM_AmpModelBlock192k(benchmark::State& state)
{
    AmpModel amp = preparedAmp((int) state.range(0));
    const std::vector<double> noise = noiseInput(4096, (double) state.range(1) / 10.0);
    const std::vector<float> input(noise.begin(), noise.end());
    std::vector<float> buffer(input.size());
    for (auto _ : state)
    {
        std::copy(input.begin(), input.end(), buffer.begin());
        for (size_t i = 0; i < buffer.size(); i += 64)
            amp.process(buffer.data() + i, 64);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * (int64_t) input.size());
    label(state);
}
BENCHMARK(BM_AmpModelBlock192k)->ArgsProduct({{0, 1, 2, 3, 4}, {3, 10}});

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
