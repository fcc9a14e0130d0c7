// The activation functions, for one tier.
//
// Tanh, Sigmoid and SiLU are evaluated a vector at a time. Checked against the
// C library over a dense stride through all 2^32 float bit patterns, Tanh is
// within 2 ulp of tanhf (3 on AVX-512, which divides by a refined reciprocal),
// Sigmoid within 2 ulp and SiLU within 3 ulp of the plain float expression
// 1 / (1 + expf(-x)) (times x), on every tier. The tiers with FMA fuse the
// polynomial steps, which only removes roundings; the baseline gives exactly
// what it gave before the tiers existed.
//
// Tanh works in single precision. It is odd, so it works on a = |x| and puts
// the sign back at the end:
//  - a < 0.55: tanh(a) = a + a * t * P(t), t = a^2, P a degree-4 minimax
//    polynomial for (tanh(a) / a - 1) / a^2. The correction a * t * P(t) is at
//    most a tenth of a, so its rounding barely shows in the sum.
//  - otherwise: tanh(a) = 1 - 2 / (e^{2a} + 1). Above 0.55 the subtracted term
//    is below 1/2, so the subtraction does not magnify its error. From
//    2a = 19 on the result rounds to 1, so the argument is clamped there, which
//    also takes care of infinity.
// NaN takes the polynomial branch and comes out as NaN; -0 keeps its sign.
//
// The other functions are exact expressions, evaluated a vector at a time with
// the operations of their scalar expressions in the same order (vmath.h), so
// they give the same bits on every tier (Fasttanh equals its scalar expression).

#include "vmath.h"

#include <cmath>
#include <limits>

namespace nam
{
namespace simd
{
namespace VELVANE_SIMD_NS
{
void tanh(float* data, long count)
{
  apply_vectors<kWidest>(data, count, [](typename Vf<kWidest>::T x) { return activate<kWidest>(x, ActivationKind::Tanh, 0.0f); });
}

void sigmoid(float* data, long count)
{
  apply_vectors<kWidest>(data, count,
                         [](typename Vf<kWidest>::T x) { return activate<kWidest>(x, ActivationKind::Sigmoid, 0.0f); });
}

void silu(float* data, long count)
{
  apply_vectors<kWidest>(data, count, [](typename Vf<kWidest>::T x) { return activate<kWidest>(x, ActivationKind::SiLU, 0.0f); });
}

void fast_tanh(float* data, long count)
{
  apply_vectors<kWidest>(data, count, [](typename Vf<kWidest>::T x) { return Exact<kWidest>::fast_tanh(x); });
}

void hard_tanh(float* data, long count)
{
  apply_vectors<kWidest>(data, count, [](typename Vf<kWidest>::T x) { return Exact<kWidest>::hard_tanh(x); });
}

void relu(float* data, long count)
{
  apply_vectors<kWidest>(data, count, [](typename Vf<kWidest>::T x) { return Exact<kWidest>::relu(x); });
}

void leaky_relu(float* data, long count, float slope)
{
  const auto s = Vf<kWidest>::set1(slope);
  apply_vectors<kWidest>(data, count, [s](typename Vf<kWidest>::T x) { return Exact<kWidest>::leaky_relu(x, s); });
}

void prelu(float* data, long count, const float* slopes, long slope_count)
{
  if (slope_count == 1)
  {
    leaky_relu(data, count, slopes[0]);
    return;
  }
  // Position i uses slope i modulo the slope count: walk the data in runs.
  for (long base = 0; base < count; base += slope_count)
  {
    const long m = count - base < slope_count ? count - base : slope_count;
    float* d = data + base;
    for (long j = 0; j < m; ++j)
      d[j] = d[j] > 0.0f ? d[j] : d[j] * slopes[j];
  }
}

void hard_swish(float* data, long count)
{
  apply_vectors<kWidest>(data, count, [](typename Vf<kWidest>::T x) { return Exact<kWidest>::hard_swish(x); });
}

void leaky_hard_tanh(float* data, long count, float min_val, float max_val, float min_slope, float max_slope)
{
  for (long i = 0; i < count; ++i)
  {
    const float x = data[i];
    const float below = (x - min_val) * min_slope + min_val;
    const float above = (x - max_val) * max_slope + max_val;
    data[i] = x < min_val ? below : (x > max_val ? above : x);
  }
}

void softsign(float* data, long count)
{
  apply_vectors<kWidest>(data, count, [](typename Vf<kWidest>::T x) { return Exact<kWidest>::softsign(x); });
}

} // namespace VELVANE_SIMD_NS
} // namespace simd
} // namespace nam
