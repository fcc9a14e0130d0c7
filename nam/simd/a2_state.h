#pragma once
// The state of a fixed-shape WaveNet (nam/wavenet/a2_fast.h) as its kernels see
// it: plain arrays owned by the model, advanced by the tier's a2_process_3 or
// a2_process_8.
//
// Signals are kept channel by channel: each layer's input history is a ring of
// C rows, one per channel, so that a vector of consecutive frames of one
// channel is one load. The kernels work through a block a vector of frames (a
// chunk of at most kA2Chunk) at a time, taking each chunk through all layers and
// the head before the next: every layer only needs its input's past, which its
// ring holds.
//
// A row holds `capacity` frames (a power of two of at least the lookback plus
// two chunks), addressed with `mask`, followed by a mirror of its first
// kA2Chunk frames, so that any run of up to kA2Chunk frames starting inside the
// ring is one contiguous read; a further kA2Chunk floats of slack follow it (and
// precede row 0), which the kernels' partial vector writes may touch and no read
// ever does. The frame at time t (counted from the last clear or restore) sits
// at (lookback + t) & mask.

#include <cstdint>

namespace nam
{
namespace simd
{

constexpr int kA2Layers = 23;
constexpr int kA2HeadTaps = 16;
constexpr int kA2Chunk = 32;

// Floats between the starts of two rows of a ring of this capacity.
constexpr int a2_row_stride(int capacity)
{
  return capacity + 2 * kA2Chunk;
}

struct A2Layer
{
  int kernel_size;
  int dilation;
  int lookback; // (kernel_size - 1) x dilation
  // kernel_size taps of C x C, oldest tap first: tap t, input i, output o at
  // conv[(t x C + i) x C + o].
  const float* conv;
  // The same weights with each one written 4 times in a row, for the baseline
  // tier, whose vectors cannot take a broadcast operand: [(index) x 4 + lane].
  const float* conv_splat;
  const float* conv_bias; // C
  const float* mixin;     // C
  const float* w1x1;      // C x C: input i, output o at [i x C + o]
  const float* w1x1_splat;
  const float* b1x1;      // C
  float slope;            // of the LeakyReLU
  float* ring;            // row c starts at ring + c x row_stride
  int row_stride;
  std::uint32_t mask;     // capacity - 1
};

struct A2State
{
  A2Layer layers[kA2Layers];
  const float* rechannel; // C
  const float* head;      // input i, tap t (oldest first) at [i x kA2HeadTaps + t]
  const float* head_splat;
  float head_bias;
  float head_scale;
  float* head_ring; // C rows, lookback kA2HeadTaps - 1, as the layers' rings
  int head_row_stride;
  std::uint32_t head_mask;
  std::uint32_t frame; // frames processed since the rings were cleared or restored
};

} // namespace simd
} // namespace nam
