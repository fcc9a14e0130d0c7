#pragma once
// Common header of the kernel sources. Every file in this folder is compiled
// once per tier, with that tier's instruction-set flags and these definitions:
//   VELVANE_SIMD_NS     the tier's namespace (tier_baseline, tier_avx2, ...)
//   VELVANE_SIMD_ENTRY  the one symbol the tier's object keeps global: its table
//   VELVANE_SIMD_TIER   the Tier enumerator (Baseline, Avx2, Avx512)
// and the build links each tier's objects into one relocatable object whose
// other symbols are all local (nam/CMakeLists.txt).

#include "nam/simd/simd.h"

#if !defined(VELVANE_SIMD_NS) || !defined(VELVANE_SIMD_ENTRY) || !defined(VELVANE_SIMD_TIER)
#error "kernel sources are compiled through the tier targets of nam/CMakeLists.txt"
#endif

#define VELVANE_SIMD_IS_TIER_Baseline 0
#define VELVANE_SIMD_IS_TIER_Avx2 1
#define VELVANE_SIMD_IS_TIER_Avx512 2
#define VELVANE_SIMD_TIER_NUMBER_(t) VELVANE_SIMD_IS_TIER_##t
#define VELVANE_SIMD_TIER_NUMBER(t) VELVANE_SIMD_TIER_NUMBER_(t)

// The flags must give each tier exactly what its CPU check promises.
#if VELVANE_SIMD_TIER_NUMBER(VELVANE_SIMD_TIER) == 2
#if !defined(__AVX512F__) || !defined(__AVX512VL__) || !defined(__AVX512BW__) || !defined(__AVX512DQ__) \
  || !defined(__FMA__)
#error "the AVX-512 tier needs -mavx512f -mavx512vl -mavx512bw -mavx512dq -mavx2 -mfma"
#endif
#elif VELVANE_SIMD_TIER_NUMBER(VELVANE_SIMD_TIER) == 1
#if !defined(__AVX2__) || !defined(__FMA__) || defined(__AVX512F__)
#error "the AVX2 tier needs -mavx2 -mfma and nothing wider"
#endif
#else
#if defined(__AVX__)
#error "the baseline tier must not be built with AVX"
#endif
#endif

namespace nam
{
namespace simd
{
namespace VELVANE_SIMD_NS
{

// Widest float vector of this tier, and how many vector registers it has.
#if defined(__AVX512F__)
constexpr int kWidest = 16;
constexpr int kVectorRegisters = 32;
#elif defined(__AVX2__)
constexpr int kWidest = 8;
constexpr int kVectorRegisters = 16;
#elif defined(__SSE4_1__)
constexpr int kWidest = 4;
constexpr int kVectorRegisters = 16;
#else
constexpr int kWidest = 1;
constexpr int kVectorRegisters = 12;
#endif

// Kernels of this tier, defined in the other files of this folder.
void gemm(const GemmArgs& args);
void depthwise(const DepthwiseArgs& args);
void add(float* dst, const float* src, long count);

void tanh(float* data, long count);
void sigmoid(float* data, long count);
void silu(float* data, long count);
void fast_tanh(float* data, long count);
void hard_tanh(float* data, long count);
void relu(float* data, long count);
void leaky_relu(float* data, long count, float slope);
void prelu(float* data, long count, const float* slopes, long slope_count);
void hard_swish(float* data, long count);
void leaky_hard_tanh(float* data, long count, float min_val, float max_val, float min_slope, float max_slope);
void softsign(float* data, long count);

void a2_process_3(A2State& state, const double* input, double* output, int n);
void a2_process_8(A2State& state, const double* input, double* output, int n);

double sinc_dot(const SincDotArgs& args);
double dot(const double* a, const double* b, long n);

void lstm_step(const LstmStepArgs& args);

void reference_product(float* out, const float* a, const float* b, int m, int k, int n);

} // namespace VELVANE_SIMD_NS
} // namespace simd
} // namespace nam
