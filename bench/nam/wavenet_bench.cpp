// Speed of the standard WaveNet (two layer arrays: 16 channels then 8, head
// sizes 8 then 1, kernel 3, dilations 1 to 512, Tanh) at 48 kHz in blocks of
// 512 frames on one thread, and the share of the machine's reachable peak it
// achieves: its multiply-adds per second against those of a large
// single-threaded float matrix product (512 x 512 by 512 x 512) built with the
// same flags and measured in the same run.

#include "model_bench.h"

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

using nam_bench::kSampleRate;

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
  nam_bench::run_model(state, standard_document(), kStandardMacsPerSample);
}
BENCHMARK(BM_WaveNetStandard)->Unit(benchmark::kMicrosecond);

} // namespace
