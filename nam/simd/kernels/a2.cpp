// The fixed-shape WaveNet's processing, for one tier (layout: nam/simd/a2_state.h).
//
// A block is worked through in chunks of one vector of frames. For each chunk
// the input goes through the rechannel into layer 0's ring; then every layer
// computes, for each of its C outputs, bias + mixin x input + the sum over its
// taps (written out, kernel size 6 or 15) and inputs of weight x the ring's run
// of that input channel at the tap's delay, applies its LeakyReLU, adds the
// result to the head accumulator and writes its residual output (its input plus
// the 1x1 convolution of the activation) into the next layer's ring; last the
// head accumulator goes into the head's ring and its 16 taps give the output.
// Everything a chunk needs stays in registers except the rings.

#include "nam/simd/a2_state.h"
#include "vec.h"

#include <cstdint>

namespace nam
{
namespace simd
{
namespace VELVANE_SIMD_NS
{
namespace
{

// A chunk is U vectors of the tier's widest kind: two where the weights can be
// broadcast from memory, so that every weight, broadcast once, serves two
// vectors of frames (the baseline reads its weights as whole vectors anyway).
constexpr int kA2Width = kWidest;
#if defined(__AVX2__)
constexpr int kU = 2;
#else
constexpr int kU = 1;
#endif
constexpr int kChunkFrames = kU * kA2Width;
static_assert(kChunkFrames <= kA2Chunk, "a chunk must fit the rings' mirror");

using V = Vf<kA2Width>;
using T = V::T;

// Weight `index` of `plain` in every lane. The baseline's vectors take no
// broadcast operand (a broadcast there costs a load and a shuffle), so it reads
// the weight's four copies from `splat` instead.
inline T weight(const float* plain, const float* splat, int index)
{
#if defined(__SSE4_1__) && !defined(__AVX2__)
  (void)plain;
  return _mm_load_ps(splat + 4 * index);
#else
  (void)splat;
  return V::set1(plain[index]);
#endif
}

// The head accumulator of a chunk: C x U vectors, kept in memory (the first-level
// cache), which leaves the registers to the convolution.
template <int C>
struct HeadAccumulator
{
  alignas(64) float mem[C * kChunkFrames];

  void clear()
  {
    for (int i = 0; i < C * kU; ++i)
      V::store(mem + i * kA2Width, V::zero());
  }
  void add(int c, int u, T v)
  {
    float* p = mem + (c * kU + u) * kA2Width;
    V::store(p, V::add(V::load(p), v));
  }
  T get(int c, int u) const { return V::load(mem + (c * kU + u) * kA2Width); }
};

// Frames of vector u of a chunk of r frames.
constexpr int lanes_of(int r, int u)
{
  const int n = r - u * kA2Width;
  return n <= 0 ? 0 : (n < kA2Width ? n : kA2Width);
}

// Writes r frames (the first r lanes of v, r > 0) of one row at ring index idx,
// keeping the mirror in step.
inline void ring_write(float* row, std::uint32_t capacity, std::uint32_t idx, T v, int r)
{
  if (r == kA2Width)
    V::store(row + idx, v);
  else
    V::store_n(row + idx, v, r);
  if (idx + static_cast<std::uint32_t>(r) > capacity) // wrapped: the frames past the end belong at the start
    V::store_n(row + static_cast<std::ptrdiff_t>(idx) - static_cast<std::ptrdiff_t>(capacity), v, r);
  if (idx < static_cast<std::uint32_t>(kA2Chunk))
    V::store_n(row + idx + capacity, v, r);
}

// The U vectors of a chunk of r frames at ring index idx.
inline void ring_write_chunk(float* row, std::uint32_t mask, std::uint32_t idx, const T (&v)[kU], int r)
{
  for (int u = 0; u < kU; ++u)
    if (const int n = lanes_of(r, u); n > 0)
      ring_write(row, mask + 1, (idx + static_cast<std::uint32_t>(u * kA2Width)) & mask, v[u], n);
}

// Outputs of a layer computed per pass over its inputs: all C when their
// accumulators (C x U vectors) take at most half the registers, else half of
// them at a time (the inputs are then read once per pass).
template <int C>
constexpr int kOutputsPerPass = C * kU <= kVectorRegisters / 2 ? C : C / 2;

template <int C, int K>
__attribute__((noinline)) void layer_step(const A2Layer& layer, const A2Layer* next, std::uint32_t t,
                                          const T (&x)[kU], HeadAccumulator<C>& head, int r)
{
  constexpr int OG = kOutputsPerPass<C>;
  static_assert(C % OG == 0, "passes of equal size");
  const std::uint32_t idx = (static_cast<std::uint32_t>(layer.lookback) + t) & layer.mask;
  const std::uint32_t d = static_cast<std::uint32_t>(layer.dilation);
  const T slope = V::set1(layer.slope);

  // The activated outputs: in registers when one pass computes them all, else
  // gathered here for the 1x1 convolution.
  T act[C][kU];

#pragma GCC unroll 1
  for (int o0 = 0; o0 < C; o0 += OG)
  {
    T acc[OG][kU];
#pragma GCC unroll 8
    for (int o = 0; o < OG; ++o)
    {
      const T m = V::set1(layer.mixin[o0 + o]), b = V::set1(layer.conv_bias[o0 + o]);
#pragma GCC unroll 2
      for (int u = 0; u < kU; ++u)
        acc[o][u] = V::fma(m, x[u], b);
    }

    // One tap at a time (its products written out): unrolling the taps too only
    // lets the compiler hoist every load of the layer and spill them.
#pragma GCC unroll 1
    for (int tap = 0; tap < K; ++tap)
    {
      const std::uint32_t at = (idx - static_cast<std::uint32_t>(K - 1 - tap) * d) & layer.mask;
      const int w = tap * C * C + o0;
#pragma GCC unroll 8
      for (int i = 0; i < C; ++i)
      {
        T xi[kU];
#pragma GCC unroll 2
        for (int u = 0; u < kU; ++u)
          xi[u] = V::load(layer.ring + i * layer.row_stride + at + u * kA2Width);
#pragma GCC unroll 8
        for (int o = 0; o < OG; ++o)
        {
          const T wv = weight(layer.conv, layer.conv_splat, w + i * C + o);
#pragma GCC unroll 2
          for (int u = 0; u < kU; ++u)
            acc[o][u] = V::fma(wv, xi[u], acc[o][u]);
        }
      }
    }

#pragma GCC unroll 8
    for (int o = 0; o < OG; ++o)
#pragma GCC unroll 2
      for (int u = 0; u < kU; ++u)
      {
        // LeakyReLU: x when x > 0, else x x slope (0 and NaN take the slope).
        const T a = V::select(V::gt(acc[o][u], V::zero()), V::mul(acc[o][u], slope), acc[o][u]);
        head.add(o0 + o, u, a);
        act[o0 + o][u] = a;
      }
  }

  if (next == nullptr)
    return; // the last layer's residual output feeds nothing
  const std::uint32_t nidx = (static_cast<std::uint32_t>(next->lookback) + t) & next->mask;
#pragma GCC unroll 8
  for (int o = 0; o < C; ++o)
  {
    T y[kU];
    const T b = V::set1(layer.b1x1[o]);
#pragma GCC unroll 2
    for (int u = 0; u < kU; ++u)
      y[u] = V::add(V::load(layer.ring + o * layer.row_stride + idx + u * kA2Width), b);
#pragma GCC unroll 8
    for (int i = 0; i < C; ++i)
    {
      const T wv = weight(layer.w1x1, layer.w1x1_splat, i * C + o);
#pragma GCC unroll 2
      for (int u = 0; u < kU; ++u)
        y[u] = V::fma(wv, act[i][u], y[u]);
    }
    ring_write_chunk(next->ring + o * next->row_stride, next->mask, nidx, y, r);
  }
}

template <int C>
inline void chunk(A2State& s, const double* input, double* output, int r)
{
  const std::uint32_t t = s.frame;
  T x[kU];
  for (int u = 0; u < kU; ++u)
    x[u] = Convert<kA2Width>::load_doubles_n(input + u * kA2Width, lanes_of(r, u));

  const A2Layer& first = s.layers[0];
  const std::uint32_t idx0 = (static_cast<std::uint32_t>(first.lookback) + t) & first.mask;
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c)
  {
    T v[kU];
    for (int u = 0; u < kU; ++u)
      v[u] = V::mul(V::set1(s.rechannel[c]), x[u]);
    ring_write_chunk(first.ring + c * first.row_stride, first.mask, idx0, v, r);
  }

  HeadAccumulator<C> head;
  head.clear();
  for (int l = 0; l < kA2Layers; ++l)
  {
    const A2Layer* next = l + 1 < kA2Layers ? &s.layers[l + 1] : nullptr;
    // The shape tables hold only these two kernel sizes.
    if (s.layers[l].kernel_size == 15)
      layer_step<C, 15>(s.layers[l], next, t, x, head, r);
    else
      layer_step<C, 6>(s.layers[l], next, t, x, head, r);
  }

  const std::uint32_t hidx = (static_cast<std::uint32_t>(kA2HeadTaps - 1) + t) & s.head_mask;
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c)
  {
    T v[kU];
    for (int u = 0; u < kU; ++u)
      v[u] = head.get(c, u);
    ring_write_chunk(s.head_ring + c * s.head_row_stride, s.head_mask, hidx, v, r);
  }
  T y[kU];
  for (int u = 0; u < kU; ++u)
    y[u] = V::set1(s.head_bias);
#pragma GCC unroll 8
  for (int i = 0; i < C; ++i)
  {
    const float* row = s.head_ring + i * s.head_row_stride;
#pragma GCC unroll 16
    for (int tap = 0; tap < kA2HeadTaps; ++tap)
    {
      const T wv = weight(s.head, s.head_splat, i * kA2HeadTaps + tap);
      const std::uint32_t at = (hidx - static_cast<std::uint32_t>(kA2HeadTaps - 1 - tap)) & s.head_mask;
      for (int u = 0; u < kU; ++u)
        y[u] = V::fma(wv, V::load(row + at + u * kA2Width), y[u]);
    }
  }
  for (int u = 0; u < kU; ++u)
    if (const int n = lanes_of(r, u); n > 0)
      Convert<kA2Width>::store_doubles_n(output + u * kA2Width, V::mul(y[u], V::set1(s.head_scale)), n);
  s.frame = t + static_cast<std::uint32_t>(r);
}

template <int C>
void process(A2State& s, const double* input, double* output, int n)
{
  int f = 0;
  for (; f + kChunkFrames <= n; f += kChunkFrames)
    chunk<C>(s, input + f, output + f, kChunkFrames);
  if (f < n)
    chunk<C>(s, input + f, output + f, n - f);
}

} // namespace

void a2_process_3(A2State& state, const double* input, double* output, int n)
{
  process<3>(state, input, output, n);
}

void a2_process_8(A2State& state, const double* input, double* output, int n)
{
  process<8>(state, input, output, n);
}

} // namespace VELVANE_SIMD_NS
} // namespace simd
} // namespace nam
