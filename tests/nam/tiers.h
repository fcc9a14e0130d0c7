#pragma once
// The kernel tiers this machine can run, and a scope that runs the engine on one.

#include "nam/simd/simd.h"

#include <vector>

namespace nam_test
{

inline std::vector<nam::simd::Tier> supported_tiers()
{
  std::vector<nam::simd::Tier> tiers;
  for (auto t : {nam::simd::Tier::Baseline, nam::simd::Tier::Avx2, nam::simd::Tier::Avx512})
    if (nam::simd::kernels_for(t) != nullptr)
      tiers.push_back(t);
  return tiers;
}

// Runs the engine on `tier` until the scope ends, then on the tier it ran before.
class ScopedTier
{
public:
  explicit ScopedTier(nam::simd::Tier tier) : previous(nam::simd::active_tier()) { nam::simd::set_active_tier(tier); }
  ~ScopedTier() { nam::simd::set_active_tier(previous); }
  ScopedTier(const ScopedTier&) = delete;
  ScopedTier& operator=(const ScopedTier&) = delete;

private:
  nam::simd::Tier previous;
};

} // namespace nam_test
