// Speed of the LSTM (1 input, hidden 16, 24 and 32), the Linear model (48,000
// and 2,048 taps, partitioned and direct) and the ConvNet, at 48 kHz in blocks
// of 512 frames on one thread. Each reports nanoseconds per sample, RTF (compute
// time over audio time, as the WaveNet benchmark does) and xRT (audio time over
// compute time: how many times faster than real time); the LSTM and ConvNet
// also their multiply-add rate beside the 512 x 512 matrix product measured in
// the same run (BM_EigenGemm512, gemm_reference.h).

#include "gemm_reference.h"
#include "nam/model_file.h"
#include "tests/nam/model_writer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace
{

constexpr double kSampleRate = 48000.0;
constexpr int kBlock = 512;

// Runs the model on a 220 Hz sine in blocks of kBlock and reports the figures;
// macsPerSample 0 leaves out the multiply-add rate.
void run_model(benchmark::State& state, const nlohmann::json& document, double macsPerSample)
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
  using C = benchmark::Counter;
  state.counters["ns/sample"] = C(samples * 1e-9, C::kIsRate | C::kInvert);
  state.counters["RTF"] = C(samples / kSampleRate, C::kIsRate | C::kInvert);
  state.counters["xRT"] = C(samples / kSampleRate, C::kIsRate);
  if (macsPerSample > 0.0)
  {
    const double gemm = nam_bench::gemm_macs_per_second();
    state.counters["MAC/s"] = C(samples * macsPerSample, C::kIsRate);
    state.counters["gemm MAC/s"] = gemm;
    state.counters["peak_fraction"] = samples * macsPerSample / seconds / gemm;
  }
}

// One layer, one input, hidden size from the argument.
void BM_LSTM(benchmark::State& state)
{
  const int H = static_cast<int>(state.range(0));
  const nam_test::LstmSpec spec{1, 1, H, 1, 1};
  run_model(state, nam_test::lstm_document(spec, 3).to_json(), 4.0 * H * (1 + H) + H);
}
BENCHMARK(BM_LSTM)->ArgName("hidden")->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kMicrosecond);

// Taps from the first argument; the second: 1 partitioned, 0 direct.
void BM_Linear(benchmark::State& state)
{
  const int taps = static_cast<int>(state.range(0));
  nam_test::LinearSpec spec{taps, true, 1, 1, state.range(1) ? "fft" : "direct"};
  // A decaying response, like a cabinet's.
  std::vector<float> w = nam_test::random_weights(static_cast<size_t>(taps) + 1, 5);
  for (int i = 0; i < taps; ++i)
    w[static_cast<size_t>(i)] *= static_cast<float>(std::exp(-i / 4800.0));
  run_model(state, nam_test::linear_document(spec, w).to_json(), 0.0);
}
BENCHMARK(BM_Linear)
  ->ArgNames({"taps", "partitioned"})
  ->Args({48000, 1})
  ->Args({48000, 0})
  ->Args({2048, 1})
  ->Args({2048, 0})
  ->Unit(benchmark::kMicrosecond);

// Channels from the argument; ten blocks of dilations 1 to 512, batch norm,
// Tanh.
void BM_ConvNet(benchmark::State& state)
{
  const int C = static_cast<int>(state.range(0));
  nam_test::ConvNetSpec spec{C, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512}, true, "Tanh"};
  const double macs = 2.0 * C + 9 * 2.0 * C * C + C;
  run_model(state, nam_test::convnet_document(spec, 6).to_json(), macs);
}
BENCHMARK(BM_ConvNet)->ArgName("channels")->Arg(16)->Arg(32)->Unit(benchmark::kMicrosecond);

} // namespace
