// What models made of other models cost beyond their children, measured side
// by side in one run on the standard WaveNet at 48 kHz in blocks of 512:
//   - a chain of two standard models against the two run back to back alone;
//   - a container holding one, and a slimmable model at full size, against the
//     plain model alone.

#include "nam/model_file.h"
#include "tests/nam/model_writer.h"
#include "tests/nam/wavenet_writer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{

using nam_test::json;

constexpr double kSampleRate = 48000.0;
constexpr int kBlock = 512;

json standard(std::uint32_t seed)
{
  const nam_test::WnModel m = nam_test::standard_model();
  return nam_test::wavenet_model_document(m, nam_test::random_weights(nam_test::ref_weight_count(m), seed, 0.2f))
    .to_json();
}

json slimmable_standard()
{
  json doc = standard(1);
  doc["config"]["layers"][0]["slimmable"] = {{"method", "slice_channels_uniform"},
                                             {"kwargs", {{"allowed_channels", {4, 8, 16}}}}};
  return doc;
}

// Runs the models one after the other on every block, as a chain would.
void run(benchmark::State& state, const std::vector<json>& documents)
{
  std::vector<std::unique_ptr<nam::DSP>> models;
  for (const json& doc : documents)
  {
    nam::ModelFileRecord record;
    models.push_back(nam::load_model_from_json(doc, record));
    models.back()->Reset(kSampleRate, kBlock);
  }
  std::vector<double> a(kBlock), b(kBlock);
  for (int i = 0; i < kBlock; ++i)
    a[i] = 0.5 * std::sin(2.0 * M_PI * 220.0 * i / kSampleRate);
  const std::vector<double> input = a;
  for (auto _ : state)
  {
    a = input;
    double* in = a.data();
    double* out = b.data();
    for (auto& model : models)
    {
      model->Process(&in, &out, kBlock);
      std::swap(in, out);
    }
    benchmark::DoNotOptimize(in);
  }
  const double samples = static_cast<double>(state.iterations()) * kBlock;
  state.counters["ns/sample"] =
    benchmark::Counter(samples * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_StandardAlone(benchmark::State& state)
{
  run(state, {standard(1)});
}
BENCHMARK(BM_StandardAlone)->Unit(benchmark::kMicrosecond);

void BM_StandardInContainer(benchmark::State& state)
{
  run(state, {nam_test::container_document({{1.0, standard(1)}}).to_json()});
}
BENCHMARK(BM_StandardInContainer)->Unit(benchmark::kMicrosecond);

void BM_StandardSlimmableFullSize(benchmark::State& state)
{
  run(state, {slimmable_standard()});
}
BENCHMARK(BM_StandardSlimmableFullSize)->Unit(benchmark::kMicrosecond);

void BM_TwoStandardAlone(benchmark::State& state)
{
  run(state, {standard(1), standard(2)});
}
BENCHMARK(BM_TwoStandardAlone)->Unit(benchmark::kMicrosecond);

void BM_TwoStandardChained(benchmark::State& state)
{
  run(state, {nam_test::sequential_document({standard(1), standard(2)}).to_json()});
}
BENCHMARK(BM_TwoStandardChained)->Unit(benchmark::kMicrosecond);

} // namespace
