#pragma once
// The same-run reference of the neural engine's benchmarks: the multiply-add
// rate of a 512 x 512 by 512 x 512 single-precision matrix product on this
// thread, built with the same flags as the engine.

#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include <chrono>

namespace nam_bench
{

// Multiply-adds per second, measured once per process over half a second.
inline double gemm_macs_per_second()
{
  static const double rate = [] {
    const int n = 512;
    Eigen::MatrixXf a = Eigen::MatrixXf::Random(n, n), b = Eigen::MatrixXf::Random(n, n), c(n, n);
    c.noalias() = a * b; // warm the caches and the packing buffers
    int reps = 0;
    const auto start = std::chrono::steady_clock::now();
    double seconds = 0.0;
    while (seconds < 0.5)
    {
      c.noalias() = a * b;
      benchmark::DoNotOptimize(c.data());
      ++reps;
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return static_cast<double>(n) * n * n * reps / seconds;
  }();
  return rate;
}

} // namespace nam_bench
