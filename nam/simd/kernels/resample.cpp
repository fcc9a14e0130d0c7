// The windowed-sinc sum of the capture engine's rate conversion, for one tier:
// sum over s in [lo, hi] of kernel(|centre - s| x scale) x ring[s & mask], the
// kernel read from its table with linear interpolation (0 at and past the
// table's last point).
//
// The baseline adds the terms in four interleaved partial sums; the wider tiers
// evaluate a vector of terms at a time, reading the table with gathers. All of
// it is double precision: the tiers differ only in the order of the additions.

#include "vec.h"

#include <cmath>
#include <cstdint>

namespace nam
{
namespace simd
{
namespace VELVANE_SIMD_NS
{
namespace
{

inline double kernel_point(const SincDotArgs& a, double f)
{
  if (!(f < a.table_size - 1))
    return 0.0;
  const auto g = static_cast<int>(f);
  return a.table[g] + (a.table[g + 1] - a.table[g]) * (f - static_cast<double>(g));
}

inline double term(const SincDotArgs& a, std::int64_t s)
{
  return kernel_point(a, std::abs(a.centre - static_cast<double>(s)) * a.scale)
         * a.ring[static_cast<std::uint64_t>(s) & a.mask];
}

[[maybe_unused]] double sinc_dot_scalar(const SincDotArgs& a)
{
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  std::int64_t s = a.lo;
  for (; s + 3 <= a.hi; s += 4)
  {
    a0 += term(a, s);
    a1 += term(a, s + 1);
    a2 += term(a, s + 2);
    a3 += term(a, s + 3);
  }
  for (; s <= a.hi; ++s)
    a0 += term(a, s);
  return (a0 + a1) + (a2 + a3);
}

#if defined(__AVX2__)

// W terms at a time: the kernel values by gathers from the table, the ring's run
// by one load (or a gather where it wraps).
template <int W>
double sinc_dot_vector(const SincDotArgs& a)
{
  using D = Vd<W>;
  using T = typename D::T;
  const T centre = D::set1(a.centre);
  const T scale = D::set1(a.scale);
  const T limit = D::set1(static_cast<double>(a.table_size - 1));
  T sv = D::add(D::set1(static_cast<double>(a.lo)), D::iota());
  T acc = D::zero();
  std::int64_t s = a.lo;
  for (; s + W - 1 <= a.hi; s += W)
  {
    const T f = D::mul(D::abs(D::sub(centre, sv)), scale);
    const auto valid = D::lt(f, limit); // false for NaN
    const T fv = D::zero_unless(valid, f);
    const typename D::I g = D::truncate(fv);
    const T k0 = D::gather(a.table, g);
    const T k1 = D::gather(a.table, D::add_index(g, 1));
    const T k = D::zero_unless(valid, D::fma(D::sub(k1, k0), D::sub(fv, D::from_index(g)), k0));
    const std::uint64_t first = static_cast<std::uint64_t>(s) & a.mask;
    const T r = first + W - 1 <= a.mask
                  ? D::load(a.ring + first)
                  : D::gather(a.ring, D::index_run(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(a.mask)));
    acc = D::fma(k, r, acc);
    sv = D::add(sv, D::set1(static_cast<double>(W)));
  }
  double sum = D::sum(acc);
  for (; s <= a.hi; ++s)
    sum += term(a, s);
  return sum;
}

#endif

// Vectors of W doubles, four accumulators deep.
template <int W>
double dot_vector(const double* a, const double* b, long n)
{
  using D = Vd<W>;
  typename D::T acc[4] = {D::zero(), D::zero(), D::zero(), D::zero()};
  long i = 0;
  for (; i + 4 * W <= n; i += 4 * W)
    for (int u = 0; u < 4; ++u)
      acc[u] = D::fma(D::load(a + i + u * W), D::load(b + i + u * W), acc[u]);
  for (; i + W <= n; i += W)
    acc[0] = D::fma(D::load(a + i), D::load(b + i), acc[0]);
  double sum = 0.0;
  for (; i < n; ++i)
    sum += a[i] * b[i];
  alignas(64) double lanes[W];
  D::store(lanes, D::add(D::add(acc[0], acc[1]), D::add(acc[2], acc[3])));
  for (int l = 0; l < W; ++l)
    sum += lanes[l];
  return sum;
}

} // namespace

double dot(const double* a, const double* b, long n)
{
#if defined(__SSE4_1__)
  return dot_vector<kWidest / 2>(a, b, n);
#else
  double sum = 0.0;
  for (long i = 0; i < n; ++i)
    sum += a[i] * b[i];
  return sum;
#endif
}

double sinc_dot(const SincDotArgs& a)
{
#if defined(__AVX2__)
  return sinc_dot_vector<kWidest / 2>(a);
#else
  return sinc_dot_scalar(a);
#endif
}

} // namespace VELVANE_SIMD_NS
} // namespace simd
} // namespace nam
