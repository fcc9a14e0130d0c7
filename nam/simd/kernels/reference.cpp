// The matrix library's own product, built with this tier's flags: the speed
// reference the benchmarks compare the engine with. The engine itself never
// calls it (the library takes workspace from the heap for large products).

#include "tier.h"

#include <Eigen/Dense>

namespace nam
{
namespace simd
{
namespace VELVANE_SIMD_NS
{

void reference_product(float* out, const float* a, const float* b, int m, int k, int n)
{
  Eigen::Map<Eigen::MatrixXf> c(out, m, n);
  const Eigen::Map<const Eigen::MatrixXf> x(a, m, k);
  const Eigen::Map<const Eigen::MatrixXf> y(b, k, n);
  c.noalias() = x * y;
}

} // namespace VELVANE_SIMD_NS
} // namespace simd
} // namespace nam
