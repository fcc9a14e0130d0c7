#pragma once
// Run-time selected vector kernels of the neural engine.
//
// The hot loops of the engine (matrix products and convolutions, activations,
// the fixed-shape WaveNet and the capture engine's rate conversion) are built
// three times, each for one instruction-set tier, and reached through a table of
// plain function pointers. The table is chosen once, at start-up, from what the
// CPU and the operating system support; the environment variable VELVANE_SIMD
// (baseline, avx2 or avx512) forces a lower tier.
//
// Each tier's kernels are linked into one relocatable object whose every symbol
// except its table is made local, so the linker can never merge an inline or
// template function of one tier (the matrix library's included) into another
// tier's code or into the rest of the engine, which is built for the baseline.
//
// The interface uses plain C types only: nothing that the tiers compile
// differently crosses it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nam
{
namespace simd
{

enum class Tier
{
  Baseline = 0, // x86-64-v2: SSE4.2
  Avx2 = 1,     // AVX2 and FMA
  Avx512 = 2,   // AVX-512 F, VL, BW and DQ
};
constexpr int kTierCount = 3;

// "baseline", "avx2", "avx512".
const char* tier_name(Tier tier);
// "baseline" etc. (exact, lower case); nullopt for anything else.
std::optional<Tier> parse_tier(std::string_view text);

// Row padding of packed weights: every weight matrix handed to the products is
// stored column by column with this many rows (zeros below the real ones), so
// that every tier reads whole vectors. Any tier's vector width divides it.
constexpr int padded_rows(int rows)
{
  return rows <= 4 ? 4 : rows <= 8 ? 8 : (rows + 15) / 16 * 16;
}

// One term of a product: weights (padded rows x depth, column by column, the
// padded row count being GemmArgs::weight_stride) times a source block (depth
// rows x frames, columns `source_stride` floats apart).
struct GemmTerm
{
  const float* weights;
  const float* source;
  int source_stride;
  int depth;
};

// The activations a product can apply to its results as it stores them.
enum class ActivationKind : int
{
  None = 0,
  Tanh,
  Sigmoid,
  SiLU,
  FastTanh,
  HardTanh,
  ReLU,
  LeakyReLU, // of slope `slope`
  Softsign,
  HardSwish,
};

// What a product does with each result before storing it: applies the
// activation, then (when add_to is set) also adds the result into add_to
// (rows x frames, columns add_stride floats apart).
struct Epilogue
{
  ActivationKind activation = ActivationKind::None;
  float slope = 0.0f;
  float* add_to = nullptr;
  int add_stride = 0;
};

// out(:, t) = epilogue([out(:, t) when accumulate] + bias + addend(:, t)
//             + sum over the terms of W x source(:, t)), for t < frames.
// Rows of out, bias and addend beyond `rows` are neither read nor written;
// bias, when given, has padded_rows(rows) entries (zeros past `rows`).
struct GemmArgs
{
  float* out;
  int out_stride;
  int rows;
  int frames;
  int weight_stride; // padded_rows(rows)
  const float* bias;    // or null
  const float* addend;  // or null
  int addend_stride;
  const GemmTerm* terms;
  int term_count;
  bool accumulate;
  Epilogue epilogue;
};

// out(c, t) = [out(c, t) when accumulate] + bias[c] + sum over taps k of
// taps[k x channels + c] x source_k(c, t), every source with `source_stride`.
struct DepthwiseArgs
{
  float* out;
  int out_stride;
  int channels;
  int frames;
  const float* bias; // channels entries, or null
  const float* taps; // tap_count x channels
  const float* const* sources;
  int source_stride;
  int tap_count;
  bool accumulate;
};

// The state of a fixed-shape WaveNet of C channels (3 or 8), owned by the model
// (nam/wavenet/a2_fast.cpp) and advanced by the kernels. All arrays are
// allocated by the model; the layout is documented there.
struct A2State;

// Sum over s in [lo, hi] of kernel(|centre - s| x scale) x ring[s & mask], the
// kernel being read with linear interpolation from `table` (`table_size`
// points, 0 at and past its last point).
struct SincDotArgs
{
  const double* table;
  int table_size;
  const double* ring;
  std::uint64_t mask;
  double centre;
  std::int64_t lo;
  std::int64_t hi;
  double scale;
};

// One time step of one LSTM layer (nam/lstm/lstm_cell.h): gates = weights x xh
// + bias, in the order input, forget, candidate, output (H rows each), then
// c = sigmoid(i) tanh(g) + sigmoid(f) c and h = sigmoid(o) tanh(c), h written to
// xh[input_size ...]; sigmoid(v) is computed as (1 + tanh(v / 2)) / 2.
struct LstmStepArgs
{
  const float* weights; // 4H x (I + H), column-major
  const float* bias;    // 4H
  float* xh;            // I + H
  float* gates;         // 4H scratch
  float* cell;          // H
  int input_size;
  int hidden_size;
};

// The kernel table of one tier. New kernels are added as members here, in the
// tier sources (nam/simd/kernels/) and to the tier-equality tests.
struct Kernels
{
  Tier tier;

  void (*gemm)(const GemmArgs& args);
  void (*depthwise)(const DepthwiseArgs& args);

  // Activations, in place on count values (see nam/activations). PReLU: value
  // i uses slopes[i % slope_count].
  void (*tanh)(float* data, long count);
  void (*sigmoid)(float* data, long count);
  void (*silu)(float* data, long count);
  void (*fast_tanh)(float* data, long count);
  void (*hard_tanh)(float* data, long count);
  void (*relu)(float* data, long count);
  void (*leaky_relu)(float* data, long count, float slope);
  void (*prelu)(float* data, long count, const float* slopes, long slope_count);
  void (*hard_swish)(float* data, long count);
  void (*leaky_hard_tanh)(float* data, long count, float min_val, float max_val, float min_slope, float max_slope);
  void (*softsign)(float* data, long count);

  // dst[i] += src[i].
  void (*add)(float* dst, const float* src, long count);

  // Runs n frames of a fixed-shape WaveNet of 3 or 8 channels.
  void (*a2_process_3)(A2State& state, const double* input, double* output, int n);
  void (*a2_process_8)(A2State& state, const double* input, double* output, int n);

  double (*sinc_dot)(const SincDotArgs& args);
  // Sum over i < n of a[i] x b[i].
  double (*dot)(const double* a, const double* b, long n);

  void (*lstm_step)(const LstmStepArgs& args);

  // The matrix library's own product, out = a x b (column-major, m x k times
  // k x n), compiled for this tier: the reference the benchmarks measure the
  // engine against. Not used by the engine.
  void (*reference_product)(float* out, const float* a, const float* b, int m, int k, int n);
};

// The kernels in use: the best tier of this machine unless VELVANE_SIMD asks
// for a lower one. Chosen once; cheap to call.
const Kernels& kernels();
Tier active_tier();

// The best tier this CPU and operating system support.
Tier best_tier();
// The table of a tier, or null when this machine cannot run it.
const Kernels* kernels_for(Tier tier);

// Switches the kernels in use to another supported tier (tests and benchmarks
// compare tiers in one process this way). Returns false, changing nothing, for
// a tier this machine cannot run. Not for use while audio runs.
bool set_active_tier(Tier tier);

// The tier to run: `best` unless `request` (the value of VELVANE_SIMD, or null
// when it is unset or empty) names a lower one. An unknown or higher request
// leaves `best`.
Tier choose_tier(Tier best, const char* request);

// What the CPU reports, and the tier that follows from it.
struct CpuFeatures
{
  bool sse42 = false;
  bool avx = false;
  bool avx2 = false;
  bool fma = false;
  bool avx512f = false;
  bool avx512vl = false;
  bool avx512bw = false;
  bool avx512dq = false;
  bool os_saves_ymm = false; // XCR0: SSE and AVX state
  bool os_saves_zmm = false; // XCR0: opmask and both halves of the ZMM state
};
CpuFeatures detect_cpu_features();
Tier tier_for(const CpuFeatures& features);

// One line for users: the tier in use, and why when it is not the best one,
// e.g. "SIMD: avx2 (forced by VELVANE_SIMD; this CPU supports avx512)".
std::string describe_selection();

} // namespace simd
} // namespace nam
