#pragma once
// What the tools that run the neural engine (namrun, and the render through the plug-in,
// which reads the same variable) say of a VELVANE_SIMD that names no tier.

#include "nam/simd/simd.h"

#include <cstdlib>
#include <string>

namespace velvane::cli
{
// "VELVANE_SIMD=avx3 is not a tier (baseline, avx2 or avx512): it is ignored, and avx2
// runs", or empty when the variable is unset, empty or names a tier.
inline std::string unknownSimdNote()
{
    const char* asked = std::getenv("VELVANE_SIMD");
    if (asked == nullptr || *asked == '\0' || nam::simd::parse_tier(asked))
        return {};
    return std::string("VELVANE_SIMD=") + asked + " is not a tier (baseline, avx2 or avx512): it is ignored, and "
           + nam::simd::tier_name(nam::simd::active_tier()) + " runs";
}
} // namespace velvane::cli
