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

// One chunk is one vector of the tier's widest kind.
constexpr int kA2Width = kWidest;
static_assert(kA2Width <= kA2Chunk, "a chunk must fit the rings' mirror");

using V = Vf<kA2Width>;
using T = V::T;

// Writes r frames (the first r lanes of v) of one row at ring index idx, keeping
// the mirror in step.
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

template <int C, int K>
inline void layer_step(const A2Layer& layer, const A2Layer* next, std::uint32_t t, T x, T (&head)[C], int r)
{
  const std::uint32_t idx = (static_cast<std::uint32_t>(layer.lookback) + t) & layer.mask;
  const std::uint32_t d = static_cast<std::uint32_t>(layer.dilation);

  T acc[C];
#pragma GCC unroll 8
  for (int o = 0; o < C; ++o)
    acc[o] = V::fma(V::set1(layer.mixin[o]), x, V::set1(layer.conv_bias[o]));

#pragma GCC unroll 16
  for (int tap = 0; tap < K; ++tap)
  {
    const std::uint32_t at = (idx - static_cast<std::uint32_t>(K - 1 - tap) * d) & layer.mask;
    const float* w = layer.conv + tap * C * C;
#pragma GCC unroll 8
    for (int i = 0; i < C; ++i)
    {
      const T xi = V::load(layer.ring + i * layer.row_stride + at);
#pragma GCC unroll 8
      for (int o = 0; o < C; ++o)
        acc[o] = V::fma(V::set1(w[i * C + o]), xi, acc[o]);
    }
  }

  const T slope = V::set1(layer.slope);
#pragma GCC unroll 8
  for (int o = 0; o < C; ++o)
  {
    // LeakyReLU: x when x > 0, else x x slope (0 and NaN take the slope).
    acc[o] = V::select(V::gt(acc[o], V::zero()), V::mul(acc[o], slope), acc[o]);
    head[o] = V::add(head[o], acc[o]);
  }

  if (next == nullptr)
    return; // the last layer's residual output feeds nothing
  const std::uint32_t nidx = (static_cast<std::uint32_t>(next->lookback) + t) & next->mask;
#pragma GCC unroll 8
  for (int o = 0; o < C; ++o)
  {
    T y = V::add(V::load(layer.ring + o * layer.row_stride + idx), V::set1(layer.b1x1[o]));
#pragma GCC unroll 8
    for (int i = 0; i < C; ++i)
      y = V::fma(V::set1(layer.w1x1[i * C + o]), acc[i], y);
    ring_write(next->ring + o * next->row_stride, next->mask + 1, nidx, y, r);
  }
}

template <int C>
inline void chunk(A2State& s, const double* input, double* output, int r)
{
  const std::uint32_t t = s.frame;
  const T x = Convert<kA2Width>::load_doubles_n(input, r);

  const A2Layer& first = s.layers[0];
  const std::uint32_t idx0 = (static_cast<std::uint32_t>(first.lookback) + t) & first.mask;
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c)
    ring_write(first.ring + c * first.row_stride, first.mask + 1, idx0, V::mul(V::set1(s.rechannel[c]), x), r);

  T head[C];
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c)
    head[c] = V::zero();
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
    ring_write(s.head_ring + c * s.head_row_stride, s.head_mask + 1, hidx, head[c], r);
  T y = V::set1(s.head_bias);
#pragma GCC unroll 8
  for (int i = 0; i < C; ++i)
  {
    const float* row = s.head_ring + i * s.head_row_stride;
#pragma GCC unroll 16
    for (int tap = 0; tap < kA2HeadTaps; ++tap)
      y = V::fma(V::set1(s.head[i * kA2HeadTaps + tap]),
                 V::load(row + ((hidx - static_cast<std::uint32_t>(kA2HeadTaps - 1 - tap)) & s.head_mask)), y);
  }
  Convert<kA2Width>::store_doubles_n(output, V::mul(y, V::set1(s.head_scale)), r);
  s.frame = t + static_cast<std::uint32_t>(r);
}

template <int C>
void process(A2State& s, const double* input, double* output, int n)
{
  int f = 0;
  for (; f + kA2Width <= n; f += kA2Width)
    chunk<C>(s, input + f, output + f, kA2Width);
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
