// Matrix products of the convolution layers, for one tier.
//
// out(:, t) = bias + addend(:, t) + sum over terms of W x source(:, t). The
// output is computed in tiles of NV vectors of rows by F frames held in
// registers: for every input row k of every term, NV weight vectors (one column
// of W, stored padded so that whole vectors can be read) are multiplied by the
// broadcast source value of each of the F frames. The weights of a tile are read
// once per F frames, the source values once per NV vectors, and nothing is
// allocated or packed at run time.

#include "vmath.h"

#include <cstddef>

namespace nam
{
namespace simd
{
namespace VELVANE_SIMD_NS
{
namespace
{

constexpr int kMaxVectorsPerTile = 3;

// Frames per tile: as many accumulators as the registers hold next to the NV
// weight vectors and the broadcast value, at most kMostFrames.
constexpr int kMostFrames = kVectorRegisters >= 32 ? 16 : 8;
template <int NV>
constexpr int frames_per_tile()
{
  const int f = (kVectorRegisters - NV - 2) / NV;
  return f > kMostFrames ? kMostFrames : (f < 1 ? 1 : f);
}

// The epilogue of a tile, on its results just stored (rows r0 to r0 + rows - 1
// of frames t0 to t0 + frames - 1, in the first-level cache): the activation in
// place, then the sum into add_to. The activation is chosen once per tile, so
// each kind's loop runs without a branch per vector.
template <int W>
__attribute__((noinline)) void apply_epilogue(const GemmArgs& a, int r0, int rows, int t0, int frames)
{
  using V = Vf<W>;
  const Epilogue& e = a.epilogue;
  // Whole columns are one run of rows x frames values: then the widest vectors
  // take it in one pass.
  const bool contiguous = rows == a.out_stride;
  auto each_run = [&](auto&& f) {
    if (contiguous)
    {
      apply_vectors<kWidest>(a.out + static_cast<std::ptrdiff_t>(t0) * a.out_stride,
                             static_cast<long>(rows) * frames, [&](typename Vf<kWidest>::T x) { return f(x); });
      return;
    }
    for (int t = t0; t < t0 + frames; ++t)
    {
      float* p = a.out + static_cast<std::ptrdiff_t>(t) * a.out_stride + r0;
      for (int r = 0; r < rows; r += W)
      {
        const int n = rows - r < W ? rows - r : W;
        if (n == W)
          V::store(p + r, f(V::load(p + r)));
        else
          V::store_n(p + r, f(V::load_n(p + r, n)), n);
      }
    }
  };
  switch (e.activation)
  {
    case ActivationKind::None: break;
#define VELVANE_EPILOGUE_CASE(kind)                                                                                    \
  case ActivationKind::kind:                                                                                           \
    each_run([&](auto x) { return activate<kLanes<decltype(x)>>(x, ActivationKind::kind, e.slope); });            \
    break;
    VELVANE_EPILOGUE_CASE(Tanh)
    VELVANE_EPILOGUE_CASE(Sigmoid)
    VELVANE_EPILOGUE_CASE(SiLU)
    VELVANE_EPILOGUE_CASE(FastTanh)
    VELVANE_EPILOGUE_CASE(HardTanh)
    VELVANE_EPILOGUE_CASE(ReLU)
    VELVANE_EPILOGUE_CASE(LeakyReLU)
    VELVANE_EPILOGUE_CASE(Softsign)
    VELVANE_EPILOGUE_CASE(HardSwish)
#undef VELVANE_EPILOGUE_CASE
  }
  if (e.add_to == nullptr)
    return;
  if (contiguous && e.add_stride == rows)
  {
    add(e.add_to + static_cast<std::ptrdiff_t>(t0) * rows, a.out + static_cast<std::ptrdiff_t>(t0) * rows,
        static_cast<long>(rows) * frames);
    return;
  }
  for (int t = t0; t < t0 + frames; ++t)
  {
    const float* p = a.out + static_cast<std::ptrdiff_t>(t) * a.out_stride + r0;
    float* h = e.add_to + static_cast<std::ptrdiff_t>(t) * e.add_stride + r0;
    for (int r = 0; r < rows; r += W)
    {
      const int n = rows - r < W ? rows - r : W;
      if (n == W)
        V::store(h + r, V::add(V::load(h + r), V::load(p + r)));
      else
        V::store_n(h + r, V::add(V::load_n(h + r, n), V::load_n(p + r, n)), n);
    }
  }
}

// acc += W x source of one term, over rows r0 to r0 + NV x W - 1 and frames t0
// to t0 + F - 1. SS is the source's column stride when the caller knows it
// (the usual 1, 8 and 16 channels), 0 when it is read from the term: a known
// stride makes every frame's address a constant offset from one register.
template <class V, int NV, int F, int SS>
VELVANE_VECTOR_INLINE void add_term(typename V::T (&acc)[NV][F], const GemmTerm& g, std::ptrdiff_t ws, int r0, int t0)
{
  using T = typename V::T;
  constexpr int W = V::W;
  const float* w = g.weights + r0;
  const std::ptrdiff_t ss = SS != 0 ? SS : g.source_stride;
  const float* s = g.source + static_cast<std::ptrdiff_t>(t0) * ss;
  for (int k = 0; k < g.depth; ++k)
  {
    T wv[NV];
    #pragma GCC unroll 16
    for (int j = 0; j < NV; ++j)
      wv[j] = V::load(w + k * ws + j * W);
    #pragma GCC unroll 16
    for (int f = 0; f < F; ++f)
    {
      const T x = V::set1(s[k + f * ss]);
      #pragma GCC unroll 16
      for (int j = 0; j < NV; ++j)
        acc[j][f] = V::fma(wv[j], x, acc[j][f]);
    }
  }
}

// One tile: rows r0 to r0 + NV x W - 1 (the last vector holding `last` real
// rows, 1 to W) of frames t0 to t0 + F - 1.
template <class V, int NV, int F>
inline void tile(const GemmArgs& a, int r0, int t0, int last)
{
  using T = typename V::T;
  constexpr int W = V::W;
  T acc[NV][F];
  #pragma GCC unroll 16
  for (int j = 0; j < NV; ++j)
  {
    const T b = a.bias != nullptr ? V::load(a.bias + r0 + j * W) : V::zero();
    #pragma GCC unroll 16
    for (int f = 0; f < F; ++f)
      acc[j][f] = b;
  }
  // The output itself and the addend (no lambda: the accumulators must stay
  // out of memory).
  for (int source = 0; source < 2; ++source)
  {
    const float* base = source == 0 ? (a.accumulate ? a.out : nullptr) : a.addend;
    if (base == nullptr)
      continue;
    const std::ptrdiff_t stride = source == 0 ? a.out_stride : a.addend_stride;
    #pragma GCC unroll 16
    for (int f = 0; f < F; ++f)
      #pragma GCC unroll 16
      for (int j = 0; j < NV; ++j)
      {
        const float* p = base + (t0 + f) * stride + r0 + j * W;
        const T v = (j == NV - 1 && last < W) ? V::load_n(p, last) : V::load(p);
        acc[j][f] = V::add(acc[j][f], v);
      }
  }

  for (int term = 0; term < a.term_count; ++term)
  {
    const GemmTerm& g = a.terms[term];
    switch (g.source_stride)
    {
      case 1: add_term<V, NV, F, 1>(acc, g, a.weight_stride, r0, t0); break;
      case 8: add_term<V, NV, F, 8>(acc, g, a.weight_stride, r0, t0); break;
      case 16: add_term<V, NV, F, 16>(acc, g, a.weight_stride, r0, t0); break;
      default: add_term<V, NV, F, 0>(acc, g, a.weight_stride, r0, t0); break;
    }
  }

  // Single full vectors of rows with Tanh, the common WaveNet layer: the
  // activation and the head's sum straight from the registers.
  if constexpr (NV == 1 && F == kMostFrames)
  {
    const Epilogue& e = a.epilogue;
    if (last == W && e.activation == ActivationKind::Tanh)
    {
      #pragma GCC unroll 16
      for (int f = 0; f < F; ++f)
      {
        const T z = activate<W>(acc[0][f], ActivationKind::Tanh, 0.0f);
        V::store(a.out + static_cast<std::ptrdiff_t>(t0 + f) * a.out_stride + r0, z);
        if (e.add_to != nullptr)
        {
          float* h = e.add_to + static_cast<std::ptrdiff_t>(t0 + f) * e.add_stride + r0;
          V::store(h, V::add(V::load(h), z));
        }
      }
      return;
    }
  }
  #pragma GCC unroll 16
  for (int f = 0; f < F; ++f)
    #pragma GCC unroll 16
    for (int j = 0; j < NV; ++j)
    {
      float* p = a.out + static_cast<std::ptrdiff_t>(t0 + f) * a.out_stride + r0 + j * W;
      if (j == NV - 1 && last < W)
        V::store_n(p, acc[j][f], last);
      else
        V::store(p, acc[j][f]);
    }
  if (a.epilogue.activation != ActivationKind::None || a.epilogue.add_to != nullptr)
    apply_epilogue<W>(a, r0, (NV - 1) * W + (last < W ? last : W), t0, F);
}

// The last frames, fewer than a whole tile: R of them.
template <class V, int NV, int R>
inline void tail(const GemmArgs& a, int r0, int t0, int last, int rest)
{
  if constexpr (R >= 1)
  {
    if (rest == R)
      tile<V, NV, R>(a, r0, t0, last);
    else
      tail<V, NV, R - 1>(a, r0, t0, last, rest);
  }
}

template <class V, int NV>
void row_block(const GemmArgs& a, int r0, int last)
{
  constexpr int F = frames_per_tile<NV>();
  int t = 0;
  for (; t + F <= a.frames; t += F)
    tile<V, NV, F>(a, r0, t, last);
  if (t < a.frames)
    tail<V, NV, F - 1>(a, r0, t, last, a.frames - t);
}

#if defined(__AVX512F__)

// Products of at most 8 rows with the 16 lanes of a vector: the padded rows
// (pr = 4 or 8) times G = 16 / pr consecutive input rows k. Lane r x G + j
// accumulates row r's products with input rows k + j; G consecutive source
// values are one broadcast load, the G weight columns one load (they are
// contiguous in the padded layout) and one permutation. The G partial sums of a
// row are added at the end.
template <int G>
struct Grouped
{
  static constexpr int kRows = 16 / G; // padded rows
  static __m512i interleave() // lane r G + j <- column j, row r
  {
    alignas(64) int idx[16];
    for (int r = 0; r < kRows; ++r)
      for (int j = 0; j < G; ++j)
        idx[r * G + j] = j * kRows + r;
    return _mm512_load_si512(idx);
  }
  static __m512i spread() // lane r G + j <- row r
  {
    alignas(64) int idx[16];
    for (int l = 0; l < 16; ++l)
      idx[l] = l / G;
    return _mm512_load_si512(idx);
  }
  static __m512i gather_rows() // lane r <- lane r G
  {
    alignas(64) int idx[16];
    for (int l = 0; l < 16; ++l)
      idx[l] = (l % kRows) * G;
    return _mm512_load_si512(idx);
  }
  static constexpr __mmask16 first_lanes() // lanes r G
  {
    unsigned m = 0;
    for (int r = 0; r < kRows; ++r)
      m |= 1u << (r * G);
    return static_cast<__mmask16>(m);
  }
  static __m512 broadcast(const float* p)
  {
    if constexpr (G == 2)
    {
      double d;
      std::memcpy(&d, p, sizeof d);
      return _mm512_castpd_ps(_mm512_set1_pd(d));
    }
    else
      return _mm512_broadcast_f32x4(_mm_loadu_ps(p));
  }
  static __m512 sum_groups(__m512 v)
  {
    v = _mm512_add_ps(v, _mm512_permute_ps(v, 0xB1)); // neighbours
    if constexpr (G == 4)
      v = _mm512_add_ps(v, _mm512_permute_ps(v, 0x4E)); // pairs of neighbours
    return v;
  }
};

// Rows 0 to rows - 1 of two frames, `stride` floats apart, into the low and high
// halves of a vector (masked lanes are neither read nor written).
// (Eight rows eight floats apart are one run of sixteen.)
inline __m512 load_two_frames(const float* p, std::ptrdiff_t stride, __mmask16 rows)
{
  if (stride == 8 && rows == 0xFF)
    return _mm512_loadu_ps(p);
  return _mm512_mask_loadu_ps(_mm512_maskz_loadu_ps(rows, p), static_cast<__mmask16>(rows << 8), p + stride - 8);
}

inline void store_two_frames(float* p, std::ptrdiff_t stride, __mmask16 rows, __m512 v)
{
  if (stride == 8 && rows == 0xFF)
  {
    _mm512_storeu_ps(p, v);
    return;
  }
  _mm512_mask_storeu_ps(p, rows, v);
  _mm512_mask_storeu_ps(p + stride - 8, static_cast<__mmask16>(rows << 8), v);
}

// acc += W x source of one term (SS as in add_term).
template <int G, int F, int SS>
VELVANE_VECTOR_INLINE void add_grouped_term(__m512 (&acc)[F], const GemmTerm& g, int t0, __m512i interleave,
                                            __m512i spread, __mmask16 columnMask)
{
  using Q = Grouped<G>;
  constexpr int pr = Q::kRows;
  const std::ptrdiff_t ss = SS != 0 ? SS : g.source_stride;
  const float* s = g.source + static_cast<std::ptrdiff_t>(t0) * ss;
  int k = 0;
  for (; k + G <= g.depth; k += G)
  {
    const __m512 w = _mm512_permutexvar_ps(interleave, _mm512_loadu_ps(g.weights + k * pr));
    #pragma GCC unroll 16
    for (int f = 0; f < F; ++f)
      acc[f] = _mm512_fmadd_ps(w, Q::broadcast(s + k + f * ss), acc[f]);
  }
  for (; k < g.depth; ++k)
  {
    const __m512 w =
      _mm512_maskz_permutexvar_ps(Q::first_lanes(), spread, _mm512_maskz_loadu_ps(columnMask, g.weights + k * pr));
    #pragma GCC unroll 16
    for (int f = 0; f < F; ++f)
      acc[f] = _mm512_fmadd_ps(w, _mm512_set1_ps(s[k + f * ss]), acc[f]);
  }
}

template <int G, int F>
inline void grouped_tile(const GemmArgs& a, int t0)
{
  using Q = Grouped<G>;
  constexpr int pr = Q::kRows;
  const __mmask16 rowsMask = static_cast<__mmask16>((1u << a.rows) - 1u);
  const __mmask16 columnMask = static_cast<__mmask16>((1u << pr) - 1u);
  const __m512i spread = Q::spread();
  const __m512i interleave = Q::interleave();
  // The bias in the first lane of each row's group, so that it joins the sum.
  const __m512 bias = a.bias != nullptr
                        ? _mm512_maskz_permutexvar_ps(Q::first_lanes(), spread, _mm512_maskz_loadu_ps(columnMask, a.bias))
                        : _mm512_setzero_ps();
  __m512 acc[F];
  #pragma GCC unroll 16
  for (int f = 0; f < F; ++f)
    acc[f] = bias;

  for (int term = 0; term < a.term_count; ++term)
  {
    const GemmTerm& g = a.terms[term];
    switch (g.source_stride)
    {
      case 1: add_grouped_term<G, F, 1>(acc, g, t0, interleave, spread, columnMask); break;
      case 8: add_grouped_term<G, F, 8>(acc, g, t0, interleave, spread, columnMask); break;
      case 16: add_grouped_term<G, F, 16>(acc, g, t0, interleave, spread, columnMask); break;
      default: add_grouped_term<G, F, 0>(acc, g, t0, interleave, spread, columnMask); break;
    }
  }

  // The G partial sums of each row added, then output and addend, on the rows
  // in order (low lanes).
  const Epilogue& e = a.epilogue;
  const float* sources[2] = {a.accumulate ? a.out : nullptr, a.addend};
  const std::ptrdiff_t strides[2] = {a.out_stride, a.addend_stride};
  int f = 0;
  if constexpr (G == 2)
  {
    // Two frames at a time: rows of frame f in the low half, of f + 1 in the high.
    // With Tanh (the common WaveNet layer) and a whole number of pairs, the
    // activation and the head's sum are applied straight from the registers.
    const bool tanhHere = F % 2 == 0 && e.activation == ActivationKind::Tanh;
    alignas(64) int even[16], odd[16];
    for (int l = 0; l < 16; ++l)
    {
      even[l] = 2 * l;
      odd[l] = 2 * l + 1;
    }
    const __m512i evenIdx = _mm512_load_si512(even), oddIdx = _mm512_load_si512(odd);
    #pragma GCC unroll 16
    for (; f + 1 < F; f += 2)
    {
      __m512 r = _mm512_add_ps(_mm512_permutex2var_ps(acc[f], evenIdx, acc[f + 1]),
                               _mm512_permutex2var_ps(acc[f], oddIdx, acc[f + 1]));
      for (int i = 0; i < 2; ++i)
        if (sources[i] != nullptr)
          r = _mm512_add_ps(r, load_two_frames(sources[i] + (t0 + f) * strides[i], strides[i], rowsMask));
      if (tanhHere)
      {
        r = activate<16>(r, ActivationKind::Tanh, 0.0f);
        if (e.add_to != nullptr)
        {
          float* h = e.add_to + static_cast<std::ptrdiff_t>(t0 + f) * e.add_stride;
          store_two_frames(h, e.add_stride, rowsMask, _mm512_add_ps(load_two_frames(h, e.add_stride, rowsMask), r));
        }
      }
      store_two_frames(a.out + (t0 + f) * a.out_stride, a.out_stride, rowsMask, r);
    }
    if (tanhHere)
      return;
  }
  const __m512i rows = Q::gather_rows();
  #pragma GCC unroll 16
  for (; f < F; ++f)
  {
    __m512 r = _mm512_permutexvar_ps(rows, Q::sum_groups(acc[f]));
    for (int i = 0; i < 2; ++i)
      if (sources[i] != nullptr)
        r = _mm512_add_ps(r, _mm512_maskz_loadu_ps(rowsMask, sources[i] + (t0 + f) * strides[i]));
    _mm512_mask_storeu_ps(a.out + (t0 + f) * a.out_stride, rowsMask, r);
  }
  if (e.activation != ActivationKind::None || e.add_to != nullptr)
    apply_epilogue<8>(a, 0, a.rows, t0, F);
}

template <int G, int R>
inline void grouped_tail(const GemmArgs& a, int t0, int rest)
{
  if constexpr (R >= 1)
  {
    if (rest == R)
      grouped_tile<G, R>(a, t0);
    else
      grouped_tail<G, R - 1>(a, t0, rest);
  }
}

template <int G>
void gemm_grouped(const GemmArgs& a)
{
  constexpr int F = 16;
  int t = 0;
  for (; t + F <= a.frames; t += F)
    grouped_tile<G, F>(a, t);
  if (t < a.frames)
    grouped_tail<G, F - 1>(a, t, a.frames - t);
}

#endif

template <class V>
void gemm_width(const GemmArgs& a)
{
  constexpr int W = V::W;
  const int vectors = (a.rows + W - 1) / W;
  for (int v0 = 0; v0 < vectors; v0 += kMaxVectorsPerTile)
  {
    const int nv = vectors - v0 < kMaxVectorsPerTile ? vectors - v0 : kMaxVectorsPerTile;
    const int r0 = v0 * W;
    const int last = a.rows - (r0 + (nv - 1) * W);
    switch (nv)
    {
      case 1: row_block<V, 1>(a, r0, last); break;
      case 2: row_block<V, 2>(a, r0, last); break;
      default: row_block<V, 3>(a, r0, last); break;
    }
  }
}

// Widest vectors up to W floats, with the masked load and store of the tier.
template <int W>
void add_width(float* dst, const float* src, long count)
{
  using V = Vf<W>;
  long i = 0;
  for (; i + W <= count; i += W)
    V::store(dst + i, V::add(V::load(dst + i), V::load(src + i)));
  if (i < count)
  {
    const int n = static_cast<int>(count - i);
    V::store_n(dst + i, V::add(V::load_n(dst + i, n), V::load_n(src + i, n)), n);
  }
}

template <int W>
void depthwise_width(const DepthwiseArgs& a)
{
  using V = Vf<W>;
  using T = typename V::T;
  for (int t = 0; t < a.frames; ++t)
  {
    float* out = a.out + static_cast<std::ptrdiff_t>(t) * a.out_stride;
    for (int c = 0; c < a.channels; c += W)
    {
      const int n = a.channels - c < W ? a.channels - c : W;
      auto load = [n](const float* p) { return n == W ? V::load(p) : V::load_n(p, n); };
      T acc = a.bias != nullptr ? load(a.bias + c) : V::zero();
      if (a.accumulate)
        acc = V::add(acc, load(out + c));
      for (int k = 0; k < a.tap_count; ++k)
        acc = V::fma(load(a.taps + static_cast<std::ptrdiff_t>(k) * a.channels + c),
                     load(a.sources[k] + static_cast<std::ptrdiff_t>(t) * a.source_stride + c), acc);
      if (n == W)
        V::store(out + c, acc);
      else
        V::store_n(out + c, acc, n);
    }
  }
}

} // namespace

void gemm(const GemmArgs& a)
{
  if (a.rows <= 0 || a.frames <= 0)
    return;
#if defined(__AVX512F__)
  if (a.rows > 8)
    gemm_width<Vf<16>>(a);
  else if (a.rows > 4)
    gemm_grouped<2>(a);
  else
    gemm_grouped<4>(a);
#elif defined(__AVX2__)
  if (a.rows > 4)
    gemm_width<Vf<8>>(a);
  else
    gemm_width<Vf<4>>(a);
#elif defined(__SSE4_1__)
  gemm_width<Vf<4>>(a);
#else
  gemm_width<Vf<1>>(a);
#endif
}

void depthwise(const DepthwiseArgs& a)
{
  if (a.channels <= 0 || a.frames <= 0)
    return;
  depthwise_width<kWidest>(a);
}

void add(float* dst, const float* src, long count)
{
  add_width<kWidest>(dst, src, count);
}

} // namespace VELVANE_SIMD_NS
} // namespace simd
} // namespace nam
