// Speed of the LSTM (1 input, hidden 16, 24 and 32), the Linear model (48,000
// and 2,048 taps, partitioned and direct) and the ConvNet, at 48 kHz in blocks
// of 512 frames on one thread (model_bench.h). The LSTM and ConvNet also report
// their multiply-add rate beside the 512 x 512 matrix product measured in the
// same run (BM_EigenGemm512).

#include "model_bench.h"
#include "tests/nam/model_writer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{

using nam_bench::run_model;

// One layer, one input, hidden size from the argument.
void BM_LSTM(benchmark::State& state)
{
  const int H = static_cast<int>(state.range(0));
  const nam_test::LstmShape shape{1, 1, H, 1, 1};
  run_model(state, nam_test::lstm_document(shape, 3).to_json(), 4.0 * H * (1 + H) + H);
}
BENCHMARK(BM_LSTM)->ArgName("hidden")->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kMicrosecond);

// Taps from the first argument; the second: 1 partitioned, 0 direct.
void BM_Linear(benchmark::State& state)
{
  const int taps = static_cast<int>(state.range(0));
  nam_test::LinearShape shape{taps, true, 1, 1, state.range(1) ? "fft" : "direct"};
  // A decaying response, like a cabinet's.
  std::vector<float> w = nam_test::random_weights(static_cast<size_t>(taps) + 1, 5);
  for (int i = 0; i < taps; ++i)
    w[static_cast<size_t>(i)] *= static_cast<float>(std::exp(-i / 4800.0));
  run_model(state, nam_test::linear_document(shape, w).to_json(), 0.0);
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
  nam_test::ConvNetShape shape{C, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512}, true, "Tanh"};
  const double macs = 2.0 * C + 9 * 2.0 * C * C + C;
  run_model(state, nam_test::convnet_document(shape, 6).to_json(), macs);
}
BENCHMARK(BM_ConvNet)->ArgName("channels")->Arg(16)->Arg(32)->Unit(benchmark::kMicrosecond);

} // namespace
