// Speed of the WaveNet models on every kernel tier this machine runs, one
// thread, 48 kHz, in blocks of 512, 128 and 32 frames: the standard WaveNet
// (two layer arrays, 16 channels then 8, kernel 3, dilations 1 to 512, Tanh),
// and the fixed-shape "A2" WaveNet of 3 and 8 channels, the 8-channel one also
// on the general WaveNet built from the same weights.
//
// Each figure stands beside the same tier's 512 x 512 float matrix product (the
// matrix library's, built with that tier's flags), measured in the same run in
// alternation with the model, in the thread's own CPU time, so that other work
// on the machine affects both alike:
//   core_%       share of one core the model takes to keep up with 48 kHz
//   MAC/s        the model's multiply-adds per second
//   efficiency   MAC/s over the same tier's 512 x 512 product's MAC/s
//   vs_general   (A2 only) how many times faster than the general WaveNet on
//                the same weights, tier and block
// Run one tier alone with --benchmark_filter=/avx2/ and the like.

#include "nam/model_file.h"
#include "nam/simd/simd.h"
#include "nam/wavenet/a2_fast.h"
#include "nam/wavenet/config.h"

#include "wavenet_writer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{

using nam::simd::Tier;
using nam_test::json;

constexpr double kSampleRate = 48000.0;

// Runs the engine on one tier for the life of a benchmark.
class TierScope
{
public:
  explicit TierScope(Tier tier) : previous(nam::simd::active_tier()) { nam::simd::set_active_tier(tier); }
  ~TierScope() { nam::simd::set_active_tier(previous); }

private:
  Tier previous;
};

// CPU time of this thread, in seconds: other processes on the machine do not
// count against the figures.
double thread_seconds()
{
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Runs f repeatedly for about `seconds` of this thread's CPU time; returns the
// calls made and the time taken.
template <typename F>
std::pair<long long, double> run_for(double seconds, F&& f)
{
  long long calls = 0;
  const double start = thread_seconds();
  double elapsed = 0.0;
  while (elapsed < seconds)
  {
    f();
    ++calls;
    elapsed = thread_seconds() - start;
  }
  return {calls, elapsed};
}

// The tier's 512 x 512 float product, the reference every figure is set beside.
struct Reference
{
  static constexpr int n = 512;
  std::vector<float> a, b, c;
  const nam::simd::Kernels& k;
  explicit Reference(Tier tier) : a(n * n), b(n * n), c(n * n), k(*nam::simd::kernels_for(tier))
  {
    for (int i = 0; i < n * n; ++i)
    {
      a[static_cast<size_t>(i)] = std::sin(0.001f * static_cast<float>(i));
      b[static_cast<size_t>(i)] = std::cos(0.002f * static_cast<float>(i));
    }
  }
  void operator()()
  {
    k.reference_product(c.data(), a.data(), b.data(), n, n, n);
    benchmark::DoNotOptimize(c.data());
  }
  static double macs() { return static_cast<double>(n) * n * n; }
};

// Calls per second of a and of b, measured in alternation (several short turns
// each) so that both see the same machine.
std::pair<double, double> side_by_side(const std::function<void()>& a, const std::function<void()>& b)
{
  a();
  b();
  double aCalls = 0, aTime = 0, bCalls = 0, bTime = 0;
  for (int turn = 0; turn < 8; ++turn)
  {
    const auto [ac, at] = run_for(0.025, a);
    const auto [bc, bt] = run_for(0.025, b);
    aCalls += static_cast<double>(ac);
    aTime += at;
    bCalls += static_cast<double>(bc);
    bTime += bt;
  }
  return {aCalls / aTime, bCalls / bTime};
}

void BM_Product512(benchmark::State& state, Tier tier)
{
  const int n = 512;
  std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n);
  const auto& k = *nam::simd::kernels_for(tier);
  for (auto _ : state)
  {
    k.reference_product(c.data(), a.data(), b.data(), n, n, n);
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  state.counters["MAC/s"] =
    benchmark::Counter(static_cast<double>(n) * n * n, benchmark::Counter::kIsIterationInvariantRate);
}

struct ModelCase
{
  std::string name;
  nam_test::WnModel model;
  bool general; // build the general WaveNet even where the fixed-shape one exists
  double macs;  // multiply-adds per sample
};

double a2_macs(int c)
{
  double taps = 0;
  for (int k : nam::wavenet::kA2KernelSizes)
    taps += k;
  return c + taps * c * c + 23.0 * (c + c * c) + 16.0 * c;
}

std::vector<ModelCase> model_cases()
{
  return {
    {"standard", nam_test::standard_model(), false, 13320.0},
    {"a2_3", nam_test::a2_model(3), false, a2_macs(3)},
    {"a2_8", nam_test::a2_model(8), false, a2_macs(8)},
    {"a2_8_general", nam_test::a2_model(8), true, a2_macs(8)},
  };
}

std::unique_ptr<nam::DSP> build(const ModelCase& c)
{
  const auto weights = nam_test::random_weights(nam_test::ref_weight_count(c.model), 3, 0.2f);
  if (c.general)
  {
    nam::wavenet::WaveNetConfig cfg = nam::wavenet::read_wavenet_config(nam_test::to_json(c.model), kSampleRate);
    return cfg.CreateModel(weights, kSampleRate);
  }
  nam::ModelFileRecord record;
  return nam::load_model_from_json(nam_test::wavenet_model_document(c.model, weights).to_json(), record);
}

void BM_Model(benchmark::State& state, ModelCase c, Tier tier, int block)
{
  TierScope scope(tier);
  auto model = build(c);
  model->Reset(kSampleRate, block);
  std::vector<double> in(static_cast<size_t>(block)), out(static_cast<size_t>(block));
  for (int i = 0; i < block; ++i)
    in[static_cast<size_t>(i)] = 0.5 * std::sin(2.0 * M_PI * 220.0 * i / kSampleRate);
  double* ip = in.data();
  double* op = out.data();
  auto run = [&] {
    model->Process(&ip, &op, block);
    benchmark::DoNotOptimize(out.data());
  };
  for (auto _ : state)
    run();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * block);

  // The figures: model and reference side by side, in this thread's CPU time.
  Reference reference(tier);
  const auto [modelCalls, refCalls] = side_by_side(run, std::ref(reference));
  const double modelRate = modelCalls * c.macs * block, refRate = refCalls * Reference::macs();
  const double perSample = c.macs / modelRate;
  state.counters["ns/sample"] = perSample * 1e9;
  state.counters["core_%"] = perSample * kSampleRate * 100.0;
  state.counters["MAC/s"] = modelRate;
  state.counters["ref_MAC/s"] = refRate;
  state.counters["efficiency"] = modelRate / refRate;
  if (c.name == "a2_8" || c.name == "a2_3")
  {
    ModelCase general = c;
    general.general = true;
    auto reference_model = build(general);
    reference_model->Reset(kSampleRate, block);
    auto runGeneral = [&] {
      reference_model->Process(&ip, &op, block);
      benchmark::DoNotOptimize(out.data());
    };
    // Fast and general in alternation too.
    const auto [fastCalls, generalCalls] = side_by_side(run, runGeneral);
    state.counters["vs_general"] = fastCalls / generalCalls;
  }
}

const bool kRegistered = [] {
  for (Tier tier : {Tier::Baseline, Tier::Avx2, Tier::Avx512})
  {
    if (nam::simd::kernels_for(tier) == nullptr)
      continue;
    const std::string t = nam::simd::tier_name(tier);
    benchmark::RegisterBenchmark(("BM_Product512/" + t).c_str(), BM_Product512, tier)
      ->Unit(benchmark::kMillisecond);
    for (const ModelCase& c : model_cases())
      for (int block : {512, 128, 32})
        benchmark::RegisterBenchmark(("BM_WaveNet/" + c.name + "/" + t + "/" + std::to_string(block)).c_str(), BM_Model,
                                     c, tier, block)
          ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

} // namespace
