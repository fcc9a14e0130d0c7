// Cost of the activations per block of values on every kernel tier, against
// one C-library call per value and against the matrix library's vectorised
// tanh (faster, but up to 7 ulp from the C library's, more than the engine
// accepts).
#include "nam/activations/activations.h"
#include "nam/simd/simd.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{

// The sine sweeps -3 to 3 with a period of about 628 values, so a block of 8192 covers some 13
// periods, with both the near-linear middle and the flattening ends of tanh.
std::vector<float> signal(size_t n)
{
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = 3.0f * std::sin(0.01f * static_cast<float>(i));
  return x;
}

void BM_Activation(benchmark::State& state, const char* name, nam::simd::Tier tier)
{
  // The active tier outlives this function, so it is saved here and put back after the loop;
  // otherwise later benchmarks would run on the tier chosen here.
  const nam::simd::Tier previous = nam::simd::active_tier();
  nam::simd::set_active_tier(tier);
  const auto& act = *nam::activations::activation_registry().at(name);
  const auto src = signal(static_cast<size_t>(state.range(0)));
  std::vector<float> x = src;
  for (auto _ : state)
  {
    // Apply works in place. Without this refill, repeated tanh would shrink the values towards
    // zero and each pass would time a different input. The other two benchmarks make the same
    // copy, so it weighs on all alike.
    x = src;
    act.Apply(x.data(), static_cast<long>(x.size()));
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  nam::simd::set_active_tier(previous);
}

void BM_LibmTanh(benchmark::State& state)
{
  const auto src = signal(static_cast<size_t>(state.range(0)));
  std::vector<float> x = src;
  for (auto _ : state)
  {
    x = src;
    for (float& v : x)
      v = std::tanh(v);
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_EigenTanh(benchmark::State& state)
{
  const auto src = signal(static_cast<size_t>(state.range(0)));
  std::vector<float> x = src;
  for (auto _ : state)
  {
    x = src;
    // The map is a view of x's own storage, so the result is written back in place without an
    // extra buffer.
    Eigen::Map<Eigen::ArrayXf> values(x.data(), static_cast<Eigen::Index>(x.size()));
    values = values.tanh();
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

// The initialiser registers the benchmarks before main runs, one for each pair of tier and
// activation. A tier without kernels is skipped and so doesn't appear in the results.
const bool kRegistered = [] {
  for (auto tier : {nam::simd::Tier::Baseline, nam::simd::Tier::Avx2, nam::simd::Tier::Avx512})
    if (nam::simd::kernels_for(tier) != nullptr)
      for (const char* name : {"Tanh", "Sigmoid", "SiLU", "Fasttanh", "ReLU", "Hardswish"})
        benchmark::RegisterBenchmark((std::string("BM_Activation/") + name + "/" + nam::simd::tier_name(tier)).c_str(),
                                     BM_Activation, name, tier)
          ->Arg(16 * 512);
  return true;
}();
// The block size must match the one registered above for the figures to be compared directly.
BENCHMARK(BM_LibmTanh)->Arg(16 * 512);
BENCHMARK(BM_EigenTanh)->Arg(16 * 512);
