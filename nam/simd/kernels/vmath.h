#pragma once
// The activation functions on vectors of one tier, shared by the activation
// kernels (activations.cpp) and the products that apply an activation to their
// results as they store them (gemm.cpp). Their accuracy is described in
// activations.cpp. Each lane's result depends only on that lane's value, so a
// function gives the same bits whether applied in a pass of its own or to a
// product's result.

#include "vec.h"

#include <cmath>
#include <limits>

// The vector functions are always inlined, so that the activation's choice
// folds away wherever the kind is known.
#define VELVANE_VECTOR_INLINE inline __attribute__((always_inline))

namespace nam
{
namespace simd
{
namespace VELVANE_SIMD_NS
{

#if defined(__SSE4_1__)

constexpr float kLog2e = 1.44269504f;
constexpr float kLn2 = 0.693147182f;
// Adding this rounds a float of magnitude below 2^22 to an integer k and leaves
// k + 127, the biased exponent of 2^k, in the low mantissa bits.
constexpr float kRoundMagic = 12583039.0f; // 1.5 * 2^23 + 127

// e^r = 1 + r + r^2 * (0.5 + r * (kExp1 + r * (kExp2 + r * (kExp3 + r * kExp4))))
// on |r| <= 0.35.
constexpr float kExp1 = 0.166665733f;
constexpr float kExp2 = 0.0416665487f;
constexpr float kExp3 = 0.00836377405f;
constexpr float kExp4 = 0.00139269268f;

// tanh(a) = a + a * t * (kTanh0 + t * (kTanh1 + ...)), t = a^2, on a < 0.55.
constexpr float kTanh0 = -0.333333313f;
constexpr float kTanh1 = 0.133331135f;
constexpr float kTanh2 = -0.0539094284f;
constexpr float kTanh3 = 0.0213093888f;
constexpr float kTanh4 = -0.00661022775f;
constexpr float kTanhSmall = 0.55f;
constexpr float kTanhMaxTwice = 19.0f; // 1 - 2 / (e^19 + 1) rounds to 1

// e^y for y in [0, 19], as 2^k * e^r with k the integer nearest y / ln 2 and
// |r| <= ln 2 / 2, e^r = 1 + r + r^2 * Q(r) with a degree-4 minimax Q. Taking
// k * ln 2 with a single float constant leaves an absolute error of about
// 2^-24 * y in r, so e^y is only good to a few ulp for the larger y. Tanh uses
// it through 2 / (e^y + 1), which shrinks quickly as y grows and keeps that
// error below half an ulp of the result; the cheaper reduction costs nothing.
template <int W>
VELVANE_VECTOR_INLINE typename Vf<W>::T exp_for_tanh(typename Vf<W>::T y)
{
  using V = Vf<W>;
  using T = typename V::T;
  const T magic = V::set1(kRoundMagic);
  const T kb = V::fma(y, V::set1(kLog2e), magic);
  const T k = V::sub(kb, magic);
  const T r = V::fma(k, V::set1(-kLn2), y);
  // Estrin's scheme: shorter dependency chains than Horner's.
  const T r2 = V::mul(r, r);
  const T lo = V::fma(V::set1(kExp1), r, V::set1(0.5f));
  const T hi = V::fma(V::set1(kExp4), r2, V::fma(V::set1(kExp3), r, V::set1(kExp2)));
  const T q = V::fma(hi, r2, lo);
  // 1 + (r + r^2 q): the inner sum is small, so the only sizeable rounding is
  // the final one.
  const T er = V::add(V::set1(1.0f), V::fma(r2, q, r));
  // 2^k from the biased exponent left in kb's low bits.
  return V::mul(er, V::shl23(kb));
}

template <int W>
VELVANE_VECTOR_INLINE typename Vf<W>::T tanh_v(typename Vf<W>::T x)
{
  using V = Vf<W>;
  using T = typename V::T;
  const T a = V::abs(x);
  const auto useBig = V::ge(a, V::set1(kTanhSmall)); // false for NaN
  // Runs of values on one side of the threshold skip the other branch.
  const int which = V::bits(useBig);

  T small = V::zero();
  if (which != V::kAll)
  {
    const T t = V::mul(a, a);
    const T t2 = V::mul(t, t);
    const T lo = V::fma(V::set1(kTanh1), t, V::set1(kTanh0));
    const T hi = V::fma(V::set1(kTanh4), t2, V::fma(V::set1(kTanh3), t, V::set1(kTanh2)));
    const T p = V::fma(hi, t2, lo);
    small = V::fma(a, V::mul(t, p), a);
  }
  T big = V::zero();
  if (which != 0)
  {
    // min returns its second operand for NaN, so NaN lanes compute a finite
    // value here; they are taken from the polynomial branch.
    const T e = exp_for_tanh<W>(V::min(V::add(a, a), V::set1(kTanhMaxTwice)));
    const T d = V::add(e, V::set1(1.0f));
#if defined(__AVX512F__)
    if constexpr (W == 16)
    {
      // 2 / d from the 14-bit reciprocal and one Newton step (relative error
      // about 2^-28, so within an ulp of the division, which costs several
      // times as much on these vectors). 2 / d <= 1/2 here, so that ulp is at
      // most one of the result's.
      __m512 r = _mm512_rcp14_ps(d);
      r = _mm512_mul_ps(r, _mm512_fnmadd_ps(d, r, _mm512_set1_ps(2.0f)));
      big = V::sub(V::set1(1.0f), V::add(r, r));
    }
    else
#endif
      big = V::sub(V::set1(1.0f), V::div(V::set1(2.0f), d));
  }
  return V::or_(V::select(useBig, small, big), V::sign_bits(x));
}

// Sigmoid and SiLU are compared with the plain float expression
// 1 / (1 + expf(-x)) (times x), whose own roundings (of 1 + e in particular)
// already put it up to about 3 ulp from the exact value. A single-precision
// exponential differing from expf in the last bit can push the difference past
// 4 ulp, so these two are evaluated in double precision: e^-x with a degree-6
// minimax polynomial (relative error about 4e-12) and the division in double,
// rounded once to float. The result is then within about half an ulp of the
// exact value, and within 2 ulp (Sigmoid) or 3 ulp (SiLU) of the expression.
//
// Where 1 / (1 + expf(-x)) is subnormal (x between about -104 and -87) the
// expression's float rounding loses most of the digits, and SiLU carries that
// loss into a normal result. Values there take the plain expression itself so
// that both functions give exactly what it gives. Real signals never come near
// that range, so the vector path is kept.
constexpr float kSubnormalSigmoidLo = -105.0f;
constexpr float kSubnormalSigmoidHi = -87.0f;
// expf overflows to infinity above this (the largest y with e^y <= FLT_MAX).
constexpr float kExpOverflow = 88.7228394f;

constexpr double kLog2eD = 1.4426950408889634;
constexpr double kLn2D = 0.6931471805599453;
// e^r = 1 + r + r^2 * (0.5 + r * (kExpD1 + ...)) on |r| <= 0.35.
constexpr double kExpD1 = 0.16666666722219042;
constexpr double kExpD2 = 0.041666666722200998;
constexpr double kExpD3 = 0.0083332970674287188;
constexpr double kExpD4 = 0.0013888852633922931;
constexpr double kExpD5 = 0.00019900441465296745;
constexpr double kExpD6 = 2.4860745193047496e-05;

// e^y for y in [-88, 88]. k * ln 2 with |k| <= 127 is accurate to far below
// the polynomial's error, so no split of ln 2 is needed here.
template <int W>
VELVANE_VECTOR_INLINE typename Vd<W>::T exp_d(typename Vd<W>::T y)
{
  using D = Vd<W>;
  using T = typename D::T;
  const T k = D::round(D::mul(y, D::set1(kLog2eD)));
  const T r = D::fma(k, D::set1(-kLn2D), y);
  const T r2 = D::mul(r, r);
  // Estrin's scheme: shorter dependency chains than Horner's.
  const T q01 = D::fma(D::set1(kExpD1), r, D::set1(0.5));
  const T q23 = D::fma(D::set1(kExpD3), r, D::set1(kExpD2));
  const T q45 = D::fma(D::set1(kExpD5), r, D::set1(kExpD4));
  const T q = D::fma(D::fma(D::set1(kExpD6), r2, q45), D::mul(r2, r2), D::fma(q23, r2, q01));
  const T er = D::add(D::set1(1.0), D::fma(r2, q, r));
  return D::mul(er, D::exp2_int(k));
}

// numerator / (1 + e^-x), with e^-x overflowing to infinity where expf does.
template <int W>
VELVANE_VECTOR_INLINE typename Vd<W>::T logistic_d(typename Vd<W>::T x, typename Vd<W>::T numerator)
{
  using D = Vd<W>;
  using T = typename D::T;
  const T y = D::sub(D::zero(), x);
  T e = exp_d<W>(D::min(D::max(y, D::set1(-88.0)), D::set1(88.0)));
  e = D::select(D::gt(y, D::set1(static_cast<double>(kExpOverflow))), e,
                D::set1(std::numeric_limits<double>::infinity()));
  return D::div(numerator, D::add(D::set1(1.0), e));
}

// Sigmoid (times x for SiLU) of W floats.
template <int W, bool kTimesX>
VELVANE_VECTOR_INLINE typename Vf<W>::T logistic_v(typename Vf<W>::T x)
{
  using V = Vf<W>;
  using D = Vd<W / 2>;
  using T = typename V::T;
  typename D::T xlo, xhi;
  split(x, xlo, xhi);
  const typename D::T one = D::set1(1.0);
  const typename D::T lo = logistic_d<W / 2>(xlo, kTimesX ? xlo : one);
  const typename D::T hi = logistic_d<W / 2>(xhi, kTimesX ? xhi : one);
  T r = join(lo, hi);
  // NaN in, NaN out (the clamp above replaced it).
  r = V::select(V::unordered(x, x), r, x);
  const auto band = V::and_m(V::gt(x, V::set1(kSubnormalSigmoidLo)), V::lt(x, V::set1(kSubnormalSigmoidHi)));
  if (V::bits(band) != 0)
  {
    alignas(64) float xs[W], rs[W];
    V::store(xs, x);
    V::store(rs, r);
    for (int i = 0; i < W; ++i)
      if (xs[i] > kSubnormalSigmoidLo && xs[i] < kSubnormalSigmoidHi)
      {
        const float s = 1.0f / (1.0f + std::exp(-xs[i]));
        rs[i] = kTimesX ? s * xs[i] : s;
      }
    r = V::load(rs);
  }
  return r;
}

#endif // __SSE4_1__

// Applies f to data[0..count) a vector at a time; the tail is padded with zeros.
template <int W, typename F>
inline void apply_vectors(float* data, long count, F f)
{
  using V = Vf<W>;
  long i = 0;
  for (; i + W <= count; i += W)
    V::store(data + i, f(V::load(data + i)));
  if (i < count)
  {
    const int rest = static_cast<int>(count - i);
    V::store_n(data + i, f(V::load_n(data + i, rest)), rest);
  }
}


// Fasttanh of one value, the expression the vector form reproduces exactly.
inline float fast_tanh_value(float x)
{
  const float a = std::fabs(x);
  const float x2 = x * x;
  return x * (2.4555075f + 2.4555075f * a + (0.89322984f + 0.82122666f * a) * x2)
         / (2.4450665f + (2.4450665f + x2) * std::fabs(x + 0.8146427f * x * a));
}

// The exact activations on W lanes: the same operations, in the same order, as
// their scalar expressions (no fused multiply-adds), so every tier gives the
// same bits.
template <int W>
struct Exact
{
  using V = Vf<W>;
  using T = typename V::T;
  VELVANE_VECTOR_INLINE static T relu(T x) { return V::select(V::gt(x, V::zero()), V::zero(), x); }
  VELVANE_VECTOR_INLINE static T leaky_relu(T x, T slope) { return V::select(V::gt(x, V::zero()), V::mul(x, slope), x); }
  VELVANE_VECTOR_INLINE static T hard_tanh(T x)
  {
    return V::select(V::lt(x, V::set1(-1.0f)), V::select(V::gt(x, V::set1(1.0f)), x, V::set1(1.0f)), V::set1(-1.0f));
  }
  VELVANE_VECTOR_INLINE static T fast_tanh(T x)
  {
    const T a = V::abs(x);
    const T x2 = V::mul(x, x);
    const T num = V::add(V::add(V::set1(2.4555075f), V::mul(V::set1(2.4555075f), a)),
                         V::mul(V::add(V::set1(0.89322984f), V::mul(V::set1(0.82122666f), a)), x2));
    const T inner = V::add(x, V::mul(V::mul(V::set1(0.8146427f), x), a));
    const T den = V::add(V::set1(2.4450665f), V::mul(V::add(V::set1(2.4450665f), x2), V::abs(inner)));
    return V::div(V::mul(x, num), den);
  }
  VELVANE_VECTOR_INLINE static T softsign(T x) { return V::div(x, V::add(V::abs(x), V::set1(1.0f))); }
  VELVANE_VECTOR_INLINE static T hard_swish(T x)
  {
    const T y = V::add(x, V::set1(3.0f));
    const T c = V::select(V::lt(y, V::zero()), V::select(V::gt(y, V::set1(6.0f)), y, V::set1(6.0f)), V::zero());
    return V::mul(V::mul(c, x), V::set1(0.16666667f));
  }
};

// Tanh on this tier's widest vectors (the C library's where there are none).
VELVANE_VECTOR_INLINE typename Vf<kWidest>::T tanh_or_scalar(typename Vf<kWidest>::T x)
{
#if defined(__SSE4_1__)
  return tanh_v<kWidest>(x);
#else
  return std::tanh(x);
#endif
}

// The activation of kind `kind` (LeakyReLU: of slope `slope`) on W lanes.
template <int W>
VELVANE_VECTOR_INLINE typename Vf<W>::T activate(typename Vf<W>::T x, ActivationKind kind, float slope)
{
  using E = Exact<W>;
  switch (kind)
  {
#if defined(__SSE4_1__)
    case ActivationKind::Tanh: return tanh_v<W>(x);
    case ActivationKind::Sigmoid: return logistic_v<W, false>(x);
    case ActivationKind::SiLU: return logistic_v<W, true>(x);
#else
    case ActivationKind::Tanh: return std::tanh(x);
    case ActivationKind::Sigmoid: return 1.0f / (1.0f + std::exp(-x));
    case ActivationKind::SiLU: return (1.0f / (1.0f + std::exp(-x))) * x;
#endif
    case ActivationKind::FastTanh: return E::fast_tanh(x);
    case ActivationKind::HardTanh: return E::hard_tanh(x);
    case ActivationKind::ReLU: return E::relu(x);
    case ActivationKind::LeakyReLU: return E::leaky_relu(x, Vf<W>::set1(slope));
    case ActivationKind::Softsign: return E::softsign(x);
    case ActivationKind::HardSwish: return E::hard_swish(x);
    case ActivationKind::None:
    default: return x;
  }
}

} // namespace VELVANE_SIMD_NS
} // namespace simd
} // namespace nam
