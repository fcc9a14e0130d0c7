// One LSTM time step, for one tier: the gates' matrix-vector product with the
// gate vectors held in registers (a few vectors of rows at a time, every
// column of the weights added as weight column x broadcast input), then the
// gate activations a vector of hidden units at a time.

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

using V = Vf<kWidest>;
using T = V::T;
constexpr int W = kWidest;
// Vectors of rows per pass over the columns: as many as the registers hold
// beside the weight vector and the broadcast input.
constexpr int kRowVectors = kVectorRegisters >= 32 ? 16 : 8;

inline T load_rows(const float* p, int n)
{
  return n >= W ? V::load(p) : V::load_n(p, n);
}

inline void store_rows(float* p, T v, int n)
{
  if (n >= W)
    V::store(p, v);
  else
    V::store_n(p, v, n);
}

// gates[r0, r0 + rows) = bias + weights x xh for those rows.
template <int NV>
inline void gate_rows(const LstmStepArgs& a, int r0, int rows)
{
  const int G = 4 * a.hidden_size;
  const int columns = a.input_size + a.hidden_size;
  T acc[NV];
#pragma GCC unroll 16
  for (int v = 0; v < NV; ++v)
    acc[v] = load_rows(a.bias + r0 + v * W, rows - v * W);
  for (int j = 0; j < columns; ++j)
  {
    const float* column = a.weights + static_cast<std::ptrdiff_t>(j) * G + r0;
    const T x = V::set1(a.xh[j]);
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v)
      acc[v] = V::fma(load_rows(column + v * W, rows - v * W), x, acc[v]);
  }
#pragma GCC unroll 16
  for (int v = 0; v < NV; ++v)
    store_rows(a.gates + r0 + v * W, acc[v], rows - v * W);
}

template <int NV>
inline void gate_rows_upto(const LstmStepArgs& a, int r0, int rows)
{
  if constexpr (NV > 1)
  {
    if ((rows + W - 1) / W < NV)
    {
      gate_rows_upto<NV - 1>(a, r0, rows);
      return;
    }
  }
  gate_rows<NV>(a, r0, rows);
}

inline T half_tanh_sigmoid(T v)
{
  const T half = V::set1(0.5f);
  return V::fma(half, tanh_or_scalar(V::mul(v, half)), half);
}

} // namespace

void lstm_step(const LstmStepArgs& a)
{
  const int H = a.hidden_size;
  const int G = 4 * H;
  for (int r0 = 0; r0 < G; r0 += kRowVectors * W)
    gate_rows_upto<kRowVectors>(a, r0, G - r0 < kRowVectors * W ? G - r0 : kRowVectors * W);

  const float* gi = a.gates;
  const float* gf = a.gates + H;
  const float* gg = a.gates + 2 * H;
  const float* go = a.gates + 3 * H;
  float* h = a.xh + a.input_size;
  for (int k = 0; k < H; k += W)
  {
    const int n = H - k;
    const T i = half_tanh_sigmoid(load_rows(gi + k, n));
    const T f = half_tanh_sigmoid(load_rows(gf + k, n));
    const T g = tanh_or_scalar(load_rows(gg + k, n));
    const T o = half_tanh_sigmoid(load_rows(go + k, n));
    const T c = V::fma(f, load_rows(a.cell + k, n), V::mul(i, g));
    store_rows(a.cell + k, c, n);
    store_rows(h + k, V::mul(o, tanh_or_scalar(c)), n);
  }
}

} // namespace VELVANE_SIMD_NS
} // namespace simd
} // namespace nam
