#pragma once
// What the neural engine's model benchmarks share: the same-run reference (the
// multiply-add rate of a 512 x 512 by 512 x 512 single-precision matrix
// product on this thread, built with the same flags as the engine) and the
// loop that runs a model at 48 kHz in blocks of 512 frames and reports its
// figures.

#include "nam/model_file.h"

#include <Eigen/Dense>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace nam_bench
{

// Multiply-adds per second, measured once per process over half a second.
inline double gemm_macs_per_second()
{
  static const double rate = [] {
    const int n = 512;
    Eigen::MatrixXf a = Eigen::MatrixXf::Random(n, n), b = Eigen::MatrixXf::Random(n, n), c(n, n);
    c.noalias() = a * b; // warm the caches and the packing buffers
    int reps = 0;
    const auto start = std::chrono::steady_clock::now();
    double seconds = 0.0;
    while (seconds < 0.5)
    {
      c.noalias() = a * b;
      benchmark::DoNotOptimize(c.data());
      ++reps;
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return static_cast<double>(n) * n * n * reps / seconds;
  }();
  return rate;
}

constexpr double kSampleRate = 48000.0;
constexpr int kBlock = 512;

// Loads the document, resets the model (with its warm-up) and runs it on a
// 220 Hz sine in blocks of kBlock. Reports nanoseconds per sample, RTF
// (compute time over audio time) and xRT (audio time over compute time: how
// many times faster than real time); with macsPerSample above 0 also the
// multiply-add rate, the reference's and their ratio (peak_fraction).
inline void run_model(benchmark::State& state, const nlohmann::json& document, double macsPerSample)
{
  nam::ModelFileRecord record;
  auto model = nam::load_model_from_json(document, record);
  model->Reset(kSampleRate, kBlock);
  std::vector<double> in(kBlock), out(kBlock);
  for (int i = 0; i < kBlock; ++i)
    in[i] = 0.5 * std::sin(2.0 * M_PI * 220.0 * i / kSampleRate);
  double* ip = in.data();
  double* op = out.data();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
  {
    model->Process(&ip, &op, kBlock);
    benchmark::DoNotOptimize(out.data());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double samples = static_cast<double>(state.iterations()) * kBlock;
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  // Derived figures use the benchmark's own timing of the loop above.
  using C = benchmark::Counter;
  state.counters["ns/sample"] = C(samples * 1e-9, C::kIsRate | C::kInvert);
  state.counters["RTF"] = C(samples / kSampleRate, C::kIsRate | C::kInvert);
  state.counters["xRT"] = C(samples / kSampleRate, C::kIsRate);
  if (macsPerSample > 0.0)
  {
    const double gemm = gemm_macs_per_second();
    state.counters["MAC/s"] = C(samples * macsPerSample, C::kIsRate);
    state.counters["gemm MAC/s"] = gemm;
    // The fraction of the reachable peak: the model's multiply-add rate over
    // the large product's.
    state.counters["peak_fraction"] = samples * macsPerSample / seconds / gemm;
  }
}

} // namespace nam_bench
