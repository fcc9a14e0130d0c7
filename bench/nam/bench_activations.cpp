// Cost of the activations per block of values, against one C-library call per
// value and against the matrix library's vectorised tanh (faster, but up to
// 7 ulp from the C library's, more than the engine accepts).
#include "nam/activations/activations.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{

std::vector<float> signal(size_t n)
{
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = 3.0f * std::sin(0.01f * static_cast<float>(i));
  return x;
}

void BM_Activation(benchmark::State& state, const char* name)
{
  const auto& act = *nam::activations::activation_registry().at(name);
  const auto src = signal(static_cast<size_t>(state.range(0)));
  std::vector<float> x = src;
  for (auto _ : state)
  {
    x = src;
    act.Apply(x.data(), static_cast<long>(x.size()));
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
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
    Eigen::Map<Eigen::ArrayXf> values(x.data(), static_cast<Eigen::Index>(x.size()));
    values = values.tanh();
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK_CAPTURE(BM_Activation, Tanh, "Tanh")->Arg(16 * 512);
BENCHMARK_CAPTURE(BM_Activation, Sigmoid, "Sigmoid")->Arg(16 * 512);
BENCHMARK_CAPTURE(BM_Activation, SiLU, "SiLU")->Arg(16 * 512);
BENCHMARK_CAPTURE(BM_Activation, Fasttanh, "Fasttanh")->Arg(16 * 512);
BENCHMARK_CAPTURE(BM_Activation, ReLU, "ReLU")->Arg(16 * 512);
BENCHMARK_CAPTURE(BM_Activation, Hardswish, "Hardswish")->Arg(16 * 512);
BENCHMARK(BM_LibmTanh)->Arg(16 * 512);
BENCHMARK(BM_EigenTanh)->Arg(16 * 512);
