/*
 * Gives the kernels one vocabulary of arithmetic, comparison, selection and partial loads, so that
 * a template written over a width compiles to scalars, SSE, AVX or AVX-512 code. The vector types
 * are stateless structs of static functions over a raw register type T. Comparisons return a mask
 * M whose form varies with width and tier (a bool, a vector of all-ones lanes or a bit mask), so a
 * mask belongs with the struct that made it. split and join pass between one float vector and two
 * double vectors, and Convert does the same for partial arrays of doubles. Plain loads and stores
 * accept unaligned pointers.
 */
#pragma once
// Vector types for the kernel sources: Vf<W> holds W floats, Vd<W> W doubles,
// each with the few operations the kernels use. Which widths exist depends on
// the flags of the tier being compiled: 1 always (plain scalars), 4 with SSE4.1,
// 8 with AVX2 and FMA, 16 with AVX-512. Narrow vectors in a wide tier use that
// tier's encodings (and its masked loads and stores).
//
// fma(a, b, c) is a x b + c: one fused operation where the tier has FMA, else a
// product and a sum (the baseline keeps its exact results). Nothing else fuses:
// the kernels are compiled with -ffp-contract=off.

#include "tier.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE4_1__)
#include <immintrin.h>
#endif

namespace nam
{
namespace simd
{
namespace VELVANE_SIMD_NS
{

// Declared but not defined: a width without a specialization in the current tier is an incomplete
// type, so using it fails to compile instead of falling back to slower code.
template <int W>
struct Vf;
template <int W>
struct Vd;

// Floats in a vector of type T.
template <class T>
constexpr int kLanes = static_cast<int>(sizeof(T) / sizeof(float));

// ---------------------------------------------------------------------------
// Scalars.

template <>
struct Vf<1>
{
  static constexpr int W = 1;
  using T = float;
  using M = bool;
  static T zero() { return 0.0f; }
  static T set1(float x) { return x; }
  static T load(const float* p) { return *p; }
  static void store(float* p, T v) { *p = v; }
  // With n of 0 or less the pointer is not read, so it may point just past the end of the data.
  static T load_n(const float* p, int n) { return n > 0 ? *p : 0.0f; }
  static void store_n(float* p, T v, int n)
  {
    if (n > 0)
      *p = v;
  }
  static T add(T a, T b) { return a + b; }
  static T sub(T a, T b) { return a - b; }
  static T mul(T a, T b) { return a * b; }
  static T div(T a, T b) { return a / b; }
  // Rounds twice even in a tier whose wider vectors fuse, so a value computed here can differ in
  // its last bit from the same value computed in a vector lane.
  static T fma(T a, T b, T c) { return a * b + c; }
  static T abs(T a) { return std::fabs(a); }
  static M gt(T a, T b) { return a > b; }
  static M lt(T a, T b) { return a < b; }
  // m ? b : a
  static T select(M m, T a, T b) { return m ? b : a; }
};

// Names the scalar type and nothing more; a template that calls Vd operations, such as dot_vector,
// needs a width of at least 2.
template <>
struct Vd<1>
{
  using T = double;
};

#if defined(__SSE4_1__)

// ---------------------------------------------------------------------------
// 4 floats, 2 doubles.

template <>
struct Vf<4>
{
  static constexpr int W = 4;
  using T = __m128;
#if defined(__AVX512VL__)
  using M = __mmask8;
#else
  using M = __m128;
#endif
  static T zero() { return _mm_setzero_ps(); }
  static T set1(float x) { return _mm_set1_ps(x); }
  static T load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, T v) { _mm_storeu_ps(p, v); }
  static T load_n(const float* p, int n)
  {
#if defined(__AVX512VL__)
    // n = 3 gives (1 << 3) - 1 = 0b111, so lanes 0 to 2 are loaded and lane 3 is zero. Masked-off
    // elements are not accessed, so the array may end at p + n.
    return _mm_maskz_loadu_ps(static_cast<__mmask8>((1u << n) - 1u), p);
#else
    // SSE has no masked float load, and a full load could read past the end of the array. Copying
    // n floats into a zeroed buffer avoids that; n above 4 would overrun the buffer.
    alignas(16) float t[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < n; ++i)
      t[i] = p[i];
    return _mm_load_ps(t);
#endif
  }
  static void store_n(float* p, T v, int n)
  {
#if defined(__AVX512VL__)
    _mm_mask_storeu_ps(p, static_cast<__mmask8>((1u << n) - 1u), v);
#else
    // Spills the whole vector to the side and copies n floats, so p[n] and what follows keep their
    // contents.
    alignas(16) float t[4];
    _mm_store_ps(t, v);
    for (int i = 0; i < n; ++i)
      p[i] = t[i];
#endif
  }
  static T add(T a, T b) { return _mm_add_ps(a, b); }
  static T sub(T a, T b) { return _mm_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm_mul_ps(a, b); }
  static T div(T a, T b) { return _mm_div_ps(a, b); }
  // If either operand is NaN the result is b, so the order of arguments matters: min(NaN, 4) is 4,
  // but min(4, NaN) is NaN. The wider versions behave the same way.
  static T min(T a, T b) { return _mm_min_ps(a, b); }
  static T fma(T a, T b, T c)
  {
#if defined(__FMA__)
    return _mm_fmadd_ps(a, b, c);
#else
    return _mm_add_ps(_mm_mul_ps(a, b), c);
#endif
  }
  // -0.0f has just the sign bit set, so and-not clears the sign and leaves the other bits alone,
  // including those of infinities and NaNs.
  static T abs(T a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
  // Keeps the sign bit alone, giving +0 or -0. or_ can put it back on a magnitude: or_(abs(x),
  // sign_bits(x)) has the bits of x.
  static T sign_bits(T a) { return _mm_and_ps(a, _mm_set1_ps(-0.0f)); }
  static T or_(T a, T b) { return _mm_or_ps(a, b); }
  // The float whose bits are those of a, as int32, shifted left by 23.
  static T shl23(T a) { return _mm_castsi128_ps(_mm_slli_epi32(_mm_castps_si128(a), 23)); }
#if defined(__AVX512VL__)
  // The ordered comparisons are false in a lane where either operand is NaN, so gt(a, b) being
  // false does not imply that a <= b.
  static M gt(T a, T b) { return _mm_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static M ge(T a, T b) { return _mm_cmp_ps_mask(a, b, _CMP_GE_OQ); }
  static M lt(T a, T b) { return _mm_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static M unordered(T a, T b) { return _mm_cmp_ps_mask(a, b, _CMP_UNORD_Q); }
  // The & promotes both masks to int, hence the cast back.
  static M and_m(M a, M b) { return static_cast<M>(a & b); }
  static T select(M m, T a, T b) { return _mm_mask_blend_ps(m, a, b); }
  static int bits(M m) { return m & 0xF; }
#else
  // A lane of the result is all ones where the comparison holds and all zeros elsewhere, also
  // where an operand is NaN.
  static M gt(T a, T b) { return _mm_cmpgt_ps(a, b); }
  static M ge(T a, T b) { return _mm_cmpge_ps(a, b); }
  static M lt(T a, T b) { return _mm_cmplt_ps(a, b); }
  // True where either operand is NaN, so unordered(a, a) marks the NaN lanes of a.
  static M unordered(T a, T b) { return _mm_cmpunord_ps(a, b); }
  static M and_m(M a, M b) { return _mm_and_ps(a, b); }
  // The blend looks at just the top bit of each mask lane, which the all-ones or all-zeros lanes
  // of a comparison set correctly.
  static T select(M m, T a, T b) { return _mm_blendv_ps(a, b, m); }
  // Collects the top bit of each lane, lane 0 in bit 0, which matches the layout of the AVX-512
  // masks.
  static int bits(M m) { return _mm_movemask_ps(m); }
#endif
  // The value of bits(m) when the mask is set in all four lanes.
  static constexpr int kAll = 0xF;
};

template <>
struct Vd<2>
{
  static constexpr int W = 2;
  using T = __m128d;
#if defined(__AVX512VL__)
  using M = __mmask8;
#else
  using M = __m128d;
#endif
  static T set1(double x) { return _mm_set1_pd(x); }
  static T zero() { return _mm_setzero_pd(); }
  static T load(const double* p) { return _mm_loadu_pd(p); }
  static void store(double* p, T v) { _mm_storeu_pd(p, v); }
  static T add(T a, T b) { return _mm_add_pd(a, b); }
  static T sub(T a, T b) { return _mm_sub_pd(a, b); }
  static T mul(T a, T b) { return _mm_mul_pd(a, b); }
  static T div(T a, T b) { return _mm_div_pd(a, b); }
  // As with floats, min and max both return b when an operand is NaN, so clamping a NaN as min(x,
  // limit) yields the limit.
  static T min(T a, T b) { return _mm_min_pd(a, b); }
  static T max(T a, T b) { return _mm_max_pd(a, b); }
  static T fma(T a, T b, T c)
  {
#if defined(__FMA__)
    return _mm_fmadd_pd(a, b, c);
#else
    return _mm_add_pd(_mm_mul_pd(a, b), c);
#endif
  }
  // Halves go to the even neighbour (2.5 to 2, 3.5 to 4), whatever rounding mode the thread has
  // set.
  static T round(T a) { return _mm_round_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  // 2^k for integral k in [-1022, 1023].
  static T exp2_int(T k)
  {
    const __m128i ki = _mm_cvtpd_epi32(k); // two int32 in the low half
    // Adds the exponent bias of a double, then interleaves with zeros to widen each int32 to 64
    // bits. Zero extension is right only because k + 1023 is already at least 1 for the allowed k.
    __m128i bits = _mm_unpacklo_epi32(_mm_add_epi32(ki, _mm_set1_epi32(1023)), _mm_setzero_si128());
    // Bit 52 is where the exponent field starts. For k = 3, 1026 << 52 is the bit pattern of 8.0;
    // k = 1024 would give infinity and k = -1023 zero.
    return _mm_castsi128_pd(_mm_slli_epi64(bits, 52));
  }
#if defined(__AVX512VL__)
  static M gt(T a, T b) { return _mm_cmp_pd_mask(a, b, _CMP_GT_OQ); }
  static T select(M m, T a, T b) { return _mm_mask_blend_pd(m, a, b); }
#else
  static M gt(T a, T b) { return _mm_cmpgt_pd(a, b); }
  static T select(M m, T a, T b) { return _mm_blendv_pd(a, b, m); }
#endif
};

// Lanes 0 and 1 go to lo, 2 and 3 to hi. Widening a float to double is exact.
inline void split(__m128 x, __m128d& lo, __m128d& hi)
{
  lo = _mm_cvtps_pd(x);
  // The conversion reads just the two low floats, so the upper pair is moved down first.
  hi = _mm_cvtps_pd(_mm_movehl_ps(x, x));
}
// Puts back the lanes in split's order, rounding each double to float. Values that came unchanged
// from split return exactly.
inline __m128 join(__m128d lo, __m128d hi)
{
  // Each narrowing leaves its two floats in the low half of a register; movelh places the second
  // pair above the first.
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

#endif // __SSE4_1__

#if defined(__AVX2__)

// ---------------------------------------------------------------------------
// 8 floats, 4 doubles.

template <>
struct Vf<8>
{
  static constexpr int W = 8;
  using T = __m256;
#if defined(__AVX512VL__)
  using M = __mmask8;
#else
  using M = __m256;
#endif
  static T zero() { return _mm256_setzero_ps(); }
  static T set1(float x) { return _mm256_set1_ps(x); }
  static T load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
#if defined(__AVX512VL__)
  // n runs from 0 to 8; n = 8 gives 0xFF, all lanes. Lanes at n and above read as 0 without
  // touching memory.
  static T load_n(const float* p, int n) { return _mm256_maskz_loadu_ps(static_cast<__mmask8>((1u << n) - 1u), p); }
  static void store_n(float* p, T v, int n) { _mm256_mask_storeu_ps(p, static_cast<__mmask8>((1u << n) - 1u), v); }
#else
  // Lane i is all ones where i < n: n = 3 selects lanes 0, 1 and 2. A negative n selects none and
  // n above 8 selects all, so no clamping is needed.
  static __m256i lanes_below(int n)
  {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  // The masked load does not access unselected elements, so it may run up to the end of an array;
  // those lanes become 0.
  static T load_n(const float* p, int n) { return _mm256_maskload_ps(p, lanes_below(n)); }
  static void store_n(float* p, T v, int n) { _mm256_maskstore_ps(p, lanes_below(n), v); }
#endif
  static T add(T a, T b) { return _mm256_add_ps(a, b); }
  static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static T div(T a, T b) { return _mm256_div_ps(a, b); }
  static T min(T a, T b) { return _mm256_min_ps(a, b); }
  static T fma(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
  static T abs(T a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
  static T sign_bits(T a) { return _mm256_and_ps(a, _mm256_set1_ps(-0.0f)); }
  static T or_(T a, T b) { return _mm256_or_ps(a, b); }
  // A float's exponent field starts at bit 23, so an already biased exponent in the low bits
  // becomes a power of two: 130 << 23 is the bit pattern of 8.0f.
  static T shl23(T a) { return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_castps_si256(a), 23)); }
#if defined(__AVX512VL__)
  static M gt(T a, T b) { return _mm256_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static M ge(T a, T b) { return _mm256_cmp_ps_mask(a, b, _CMP_GE_OQ); }
  static M lt(T a, T b) { return _mm256_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static M unordered(T a, T b) { return _mm256_cmp_ps_mask(a, b, _CMP_UNORD_Q); }
  static M and_m(M a, M b) { return static_cast<M>(a & b); }
  static T select(M m, T a, T b) { return _mm256_mask_blend_ps(m, a, b); }
  static int bits(M m) { return m; }
#else
  // The OQ predicates give false for NaN operands, matching the mask forms above.
  static M gt(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static M ge(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  static M lt(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static M unordered(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_UNORD_Q); }
  static M and_m(M a, M b) { return _mm256_and_ps(a, b); }
  static T select(M m, T a, T b) { return _mm256_blendv_ps(a, b, m); }
  static int bits(M m) { return _mm256_movemask_ps(m); }
#endif
  static constexpr int kAll = 0xFF;
};

template <>
struct Vd<4>
{
  static constexpr int W = 4;
  using T = __m256d;
#if defined(__AVX512VL__)
  using M = __mmask8;
#else
  using M = __m256d;
#endif
  static T set1(double x) { return _mm256_set1_pd(x); }
  static T zero() { return _mm256_setzero_pd(); }
  static T load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, T v) { _mm256_storeu_pd(p, v); }
  static T add(T a, T b) { return _mm256_add_pd(a, b); }
  static T sub(T a, T b) { return _mm256_sub_pd(a, b); }
  static T mul(T a, T b) { return _mm256_mul_pd(a, b); }
  static T div(T a, T b) { return _mm256_div_pd(a, b); }
  static T min(T a, T b) { return _mm256_min_pd(a, b); }
  static T max(T a, T b) { return _mm256_max_pd(a, b); }
  static T fma(T a, T b, T c) { return _mm256_fmadd_pd(a, b, c); }
  static T round(T a) { return _mm256_round_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static T exp2_int(T k)
  {
    // Sign-extends to 64 bits before the bias is added, so negative k stays correct: k = -1 gives
    // 1022 << 52, which is 0.5. k must be integral and within the range given for the two-lane
    // version.
    const __m256i ki = _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(k));
    return _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(ki, _mm256_set1_epi64x(1023)), 52));
  }
#if defined(__AVX512VL__)
  static M gt(T a, T b) { return _mm256_cmp_pd_mask(a, b, _CMP_GT_OQ); }
  static M lt(T a, T b) { return _mm256_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  static T select(M m, T a, T b) { return _mm256_mask_blend_pd(m, a, b); }
  static T zero_unless(M m, T a) { return _mm256_maskz_mov_pd(m, a); }
#else
  static M gt(T a, T b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static M lt(T a, T b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static T select(M m, T a, T b) { return _mm256_blendv_pd(a, b, m); }
  // ANDing with a comparison lane keeps a or yields +0. sinc_dot_vector relies on this to replace
  // NaN and out-of-range positions by 0 before they become table indices.
  static T zero_unless(M m, T a) { return _mm256_and_pd(a, m); }
#endif
  static T abs(T a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
  // setr lists lane 0 first, so adding a broadcast start value gives consecutive positions in
  // memory order.
  static T iota() { return _mm256_setr_pd(0, 1, 2, 3); }
  static double sum(T a)
  {
    // Adds the upper half to the lower, then the two remaining lanes: 1, 2, 3, 4 becomes (4, 6),
    // then 10. The order (0 + 2) + (1 + 3) can round differently from a left-to-right sum.
    const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
    return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
  }
  // Lane indices (32-bit).
  using I = __m128i;
  // Rounds toward zero, which equals floor for the non-negative positions sinc_dot_vector passes.
  // NaN or a value beyond int32 gives INT32_MIN, an unusable index, so such lanes must be cleared
  // first.
  static I truncate(T a) { return _mm256_cvttpd_epi32(a); }
  static T from_index(I i) { return _mm256_cvtepi32_pd(i); }
  static I add_index(I i, int n) { return _mm_add_epi32(i, _mm_set1_epi32(n)); }
  // (first + lane) & mask.
  static I index_run(std::uint32_t first, std::uint32_t mask)
  {
    // The AND wraps properly when mask is a power of two minus one: first = 6 with mask = 7 gives
    // 6, 7, 0, 1.
    return _mm_and_si128(_mm_add_epi32(_mm_set1_epi32(static_cast<int>(first)), _mm_setr_epi32(0, 1, 2, 3)),
                         _mm_set1_epi32(static_cast<int>(mask)));
  }
  // The scale of 8 is the size of a double, so i counts elements. Indices are signed and
  // unchecked, and all four lanes are read, including those whose result is later discarded.
  static T gather(const double* base, I i) { return _mm256_i32gather_pd(base, i, 8); }
};

inline void split(__m256 x, __m256d& lo, __m256d& hi)
{
  lo = _mm256_cvtps_pd(_mm256_castps256_ps128(x));
  hi = _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1));
}
inline __m256 join(__m256d lo, __m256d hi)
{
  // The cast leaves the upper half undefined; the insert then fills it, so no undefined lane
  // reaches the caller.
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
}

#endif // __AVX2__

#if defined(__AVX512F__)

// ---------------------------------------------------------------------------
// 16 floats, 8 doubles.

template <>
struct Vf<16>
{
  static constexpr int W = 16;
  using T = __m512;
  using M = __mmask16;
  static T zero() { return _mm512_setzero_ps(); }
  static T set1(float x) { return _mm512_set1_ps(x); }
  static T load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, T v) { _mm512_storeu_ps(p, v); }
  // The shift is done in 32 bits, so n = 16 is still defined and gives 0xFFFF after the cast.
  static T load_n(const float* p, int n) { return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1u), p); }
  static void store_n(float* p, T v, int n) { _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << n) - 1u), v); }
  static T add(T a, T b) { return _mm512_add_ps(a, b); }
  static T sub(T a, T b) { return _mm512_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  static T div(T a, T b) { return _mm512_div_ps(a, b); }
  static T min(T a, T b) { return _mm512_min_ps(a, b); }
  static T fma(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
  static T abs(T a) { return _mm512_abs_ps(a); }
  static T sign_bits(T a)
  {
    // INT32_MIN has the same bits as -0.0f, so the integer AND isolates the sign as the narrower
    // versions do.
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MIN)));
  }
  static T or_(T a, T b) { return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(a), _mm512_castps_si512(b))); }
  static T shl23(T a) { return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_castps_si512(a), 23)); }
  static M gt(T a, T b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static M ge(T a, T b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
  static M lt(T a, T b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static M unordered(T a, T b) { return _mm512_cmp_ps_mask(a, b, _CMP_UNORD_Q); }
  static M and_m(M a, M b) { return static_cast<M>(a & b); }
  static T select(M m, T a, T b) { return _mm512_mask_blend_ps(m, a, b); }
  static int bits(M m) { return m; }
  static constexpr int kAll = 0xFFFF;
};

template <>
struct Vd<8>
{
  static constexpr int W = 8;
  using T = __m512d;
  using M = __mmask8;
  static T set1(double x) { return _mm512_set1_pd(x); }
  static T zero() { return _mm512_setzero_pd(); }
  static T load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, T v) { _mm512_storeu_pd(p, v); }
  static T add(T a, T b) { return _mm512_add_pd(a, b); }
  static T sub(T a, T b) { return _mm512_sub_pd(a, b); }
  static T mul(T a, T b) { return _mm512_mul_pd(a, b); }
  static T div(T a, T b) { return _mm512_div_pd(a, b); }
  static T min(T a, T b) { return _mm512_min_pd(a, b); }
  static T max(T a, T b) { return _mm512_max_pd(a, b); }
  static T fma(T a, T b, T c) { return _mm512_fmadd_pd(a, b, c); }
  // The scale part of the immediate is zero, so this rounds to whole numbers, ties to even, like
  // round at the other widths.
  static T round(T a) { return _mm512_roundscale_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static T exp2_int(T k)
  {
    const __m512i ki = _mm512_cvtepi32_epi64(_mm512_cvtpd_epi32(k));
    return _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(ki, _mm512_set1_epi64(1023)), 52));
  }
  static M gt(T a, T b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
  static M lt(T a, T b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  static T select(M m, T a, T b) { return _mm512_mask_blend_pd(m, a, b); }
  static T zero_unless(M m, T a) { return _mm512_maskz_mov_pd(m, a); }
  static T abs(T a) { return _mm512_abs_pd(a); }
  static T iota() { return _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7); }
  static double sum(T a) { return _mm512_reduce_add_pd(a); }
  using I = __m256i;
  static I truncate(T a) { return _mm512_cvttpd_epi32(a); }
  static T from_index(I i) { return _mm512_cvtepi32_pd(i); }
  static I add_index(I i, int n) { return _mm256_add_epi32(i, _mm256_set1_epi32(n)); }
  static I index_run(std::uint32_t first, std::uint32_t mask)
  {
    // With mask = 15 and first = 12 the lanes are 12, 13, 14, 15, 0, 1, 2, 3.
    return _mm256_and_si256(
      _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(first)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)),
      _mm256_set1_epi32(static_cast<int>(mask)));
  }
  // This intrinsic takes the index before the base, the reverse of the 256-bit one.
  static T gather(const double* base, I i) { return _mm512_i32gather_pd(i, base, 8); }
};

inline void split(__m512 x, __m512d& lo, __m512d& hi)
{
  lo = _mm512_cvtps_pd(_mm512_castps512_ps256(x));
  // The 256-bit float extract belongs to AVX512DQ, one of the flags tier.h demands for this tier.
  hi = _mm512_cvtps_pd(_mm512_extractf32x8_ps(x, 1));
}
inline __m512 join(__m512d lo, __m512d hi)
{
  return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo)), _mm512_cvtpd_ps(hi), 1);
}

#endif // __AVX512F__

// Up to W doubles in as floats, and out again (n <= W lanes; the others read
// as 0 and are not written).
template <int W>
struct Convert;

// One lane: n of 0 or less reads and writes nothing, and the load rounds the double to float.
template <>
struct Convert<1>
{
  static float load_doubles_n(const double* p, int n) { return n > 0 ? static_cast<float>(*p) : 0.0f; }
  static void store_doubles_n(double* p, float v, int n)
  {
    if (n > 0)
      *p = static_cast<double>(v);
  }
};

#if defined(__SSE4_1__)
template <>
struct Convert<4>
{
  static __m128 load_doubles_n(const double* p, int n)
  {
    alignas(16) double t[4] = {0.0, 0.0, 0.0, 0.0};
    for (int i = 0; i < n; ++i)
      t[i] = p[i];
    // The aligned loads need 16-byte addresses; t is aligned to 16 and t + 2 lies 16 bytes
    // further.
    return join(_mm_load_pd(t), _mm_load_pd(t + 2));
  }
  static void store_doubles_n(double* p, __m128 v, int n)
  {
    alignas(16) double t[4];
    __m128d lo, hi;
    // All four lanes are widened, but the loop below writes back n of them, leaving the rest of p
    // untouched.
    split(v, lo, hi);
    _mm_store_pd(t, lo);
    _mm_store_pd(t + 2, hi);
    for (int i = 0; i < n; ++i)
      p[i] = t[i];
  }
};
#endif

#if defined(__AVX2__)
template <>
struct Convert<8>
{
  static __m256 load_doubles_n(const double* p, int n)
  {
#if defined(__AVX512VL__)
    const auto m = static_cast<__mmask8>((1u << n) - 1u);
    // Eight doubles fit one 512-bit register, so the narrowing takes a single step and needs no
    // join.
    return _mm512_cvtpd_ps(_mm512_maskz_loadu_pd(m, p));
#else
    // The 32-byte alignment is required by the aligned loads at t and t + 4; the zeros supply the
    // lanes from n up.
    alignas(32) double t[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int i = 0; i < n; ++i)
      t[i] = p[i];
    return join(_mm256_load_pd(t), _mm256_load_pd(t + 4));
#endif
  }
  static void store_doubles_n(double* p, __m256 v, int n)
  {
#if defined(__AVX512VL__)
    _mm512_mask_storeu_pd(p, static_cast<__mmask8>((1u << n) - 1u), _mm512_cvtps_pd(v));
#else
    alignas(32) double t[8];
    __m256d lo, hi;
    split(v, lo, hi);
    _mm256_store_pd(t, lo);
    _mm256_store_pd(t + 4, hi);
    for (int i = 0; i < n; ++i)
      p[i] = t[i];
#endif
  }
};
#endif

#if defined(__AVX512F__)
template <>
struct Convert<16>
{
  static __m512 load_doubles_n(const double* p, int n)
  {
    // The low byte of m governs the first eight doubles and the next byte the other eight: n = 11
    // gives 0x7FF, split into 0xFF and 0x07. For n up to 8 the second mask is 0 and nothing at p +
    // 8 is read.
    const unsigned m = (1u << n) - 1u;
    const __m256 lo = _mm512_cvtpd_ps(_mm512_maskz_loadu_pd(static_cast<__mmask8>(m & 0xFF), p));
    const __m256 hi = _mm512_cvtpd_ps(_mm512_maskz_loadu_pd(static_cast<__mmask8>(m >> 8), p + 8));
    return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
  }
  static void store_doubles_n(double* p, __m512 v, int n)
  {
    const unsigned m = (1u << n) - 1u;
    _mm512_mask_storeu_pd(p, static_cast<__mmask8>(m & 0xFF), _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
    // With n of 8 or less this mask is empty, so the store leaves memory from p + 8 on unchanged.
    _mm512_mask_storeu_pd(p + 8, static_cast<__mmask8>(m >> 8), _mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1)));
  }
};
#endif

} // namespace VELVANE_SIMD_NS
} // namespace simd
} // namespace nam
