// Speed of the standard WaveNet (two layer arrays: 16 channels then 8, head
// sizes 8 then 1, kernel 3, dilations 1 to 512, Tanh) at 48 kHz in blocks of
// 512 frames on one thread, and the share of the machine's reachable peak it
// achieves: its multiply-adds per second against those of a large
// single-threaded float matrix product (512 x 512 by 512 x 512) built with the
// same flags and measured in the same run.

#include "gemm_reference.h"
#include "nam/model_file.h"

#include <Eigen/Dense>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

namespace
{

using json = nlohmann::json;

constexpr double kSampleRate = 48000.0;
constexpr int kBlock = 512;

// Multiply-adds per sample of the standard model: every weight that multiplies
// (13802 weights less 481 biases and the head scale).
constexpr double kStandardMacsPerSample = 13320.0;

json standard_document()
{
  json dilations = json::array();
  for (int d = 1; d <= 512; d *= 2)
    dilations.push_back(d);
  auto array = [&](int input, int channels, int head, bool bias) {
    return json{{"input_size", input}, {"condition_size", 1}, {"head_size", head},      {"channels", channels},
                {"kernel_size", 3},    {"dilations", dilations}, {"activation", "Tanh"}, {"gated", false},
                {"head_bias", bias}};
  };
  json config = {{"layers", json::array({array(1, 16, 8, false), array(16, 8, 1, true)})},
                 {"head", nullptr},
                 {"head_scale", 0.02}};
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
  std::vector<float> weights(13802);
  for (auto& w : weights)
    w = dist(rng);
  return {{"version", "0.5.4"},
          {"architecture", "WaveNet"},
          {"config", config},
          {"weights", weights},
          {"sample_rate", kSampleRate}};
}

void BM_EigenGemm512(benchmark::State& state)
{
  const int n = 512;
  Eigen::MatrixXf a = Eigen::MatrixXf::Random(n, n), b = Eigen::MatrixXf::Random(n, n), c(n, n);
  for (auto _ : state)
  {
    c.noalias() = a * b;
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  state.counters["MAC/s"] =
    benchmark::Counter(static_cast<double>(n) * n * n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EigenGemm512)->Unit(benchmark::kMillisecond);

void BM_WaveNetStandard(benchmark::State& state)
{
  nam::ModelFileRecord record;
  auto model = nam::load_model_from_json(standard_document(), record);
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
  state.counters["ns/sample"] = benchmark::Counter(samples * 1e-9, benchmark::Counter::kIsRate |
                                                                     benchmark::Counter::kInvert);
  state.counters["RTF"] =
    benchmark::Counter(samples / kSampleRate, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["MAC/s"] = benchmark::Counter(samples * kStandardMacsPerSample, benchmark::Counter::kIsRate);
  const double gemm = nam_bench::gemm_macs_per_second();
  state.counters["gemm MAC/s"] = gemm;
  // The fraction of the reachable peak: the model's multiply-add rate over the
  // large product's.
  state.counters["peak_fraction"] = samples * kStandardMacsPerSample / seconds / gemm;
}
BENCHMARK(BM_WaveNetStandard)->Unit(benchmark::kMicrosecond);

} // namespace
