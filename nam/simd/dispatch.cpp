// Choosing the kernel tier: what the CPU and the operating system support, and
// the VELVANE_SIMD request. Built for the baseline like the rest of the engine.

#include "nam/simd/simd.h"

#include <atomic>
#include <cstdlib>
#include <string>

#if defined(__x86_64__) || defined(_M_X64)
#define VELVANE_SIMD_X86 1
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#else
#define VELVANE_SIMD_X86 0
#endif

extern "C" const nam::simd::Kernels velvane_nam_kernels_baseline;
#if defined(VELVANE_SIMD_WIDE_TIERS)
extern "C" const nam::simd::Kernels velvane_nam_kernels_avx2;
extern "C" const nam::simd::Kernels velvane_nam_kernels_avx512;
#endif

namespace nam
{
namespace simd
{
namespace
{

#if VELVANE_SIMD_X86
struct Registers
{
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Leaf `leaf`, sub-leaf `sub`; all zero when the leaf does not exist.
Registers cpuid(unsigned leaf, unsigned sub)
{
  Registers r;
#if defined(_MSC_VER) && !defined(__clang__)
  int info[4];
  __cpuid(info, 0);
  if (static_cast<unsigned>(info[0]) < leaf)
    return r;
  __cpuidex(info, static_cast<int>(leaf), static_cast<int>(sub));
  r.eax = static_cast<unsigned>(info[0]);
  r.ebx = static_cast<unsigned>(info[1]);
  r.ecx = static_cast<unsigned>(info[2]);
  r.edx = static_cast<unsigned>(info[3]);
#else
  // One compiler's header returns int, the other's unsigned.
  if (static_cast<unsigned>(__get_cpuid_max(0, nullptr)) < leaf)
    return r;
  __cpuid_count(leaf, sub, r.eax, r.ebx, r.ecx, r.edx);
#endif
  return r;
}

// The state components the operating system saves on a context switch (XCR0).
unsigned long long xcr0()
{
#if defined(_MSC_VER) && !defined(__clang__)
  return _xgetbv(0);
#else
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<unsigned long long>(hi) << 32) | lo;
#endif
}
#endif

const Kernels* table_of(Tier tier)
{
  switch (tier)
  {
    case Tier::Baseline: return &velvane_nam_kernels_baseline;
#if defined(VELVANE_SIMD_WIDE_TIERS)
    case Tier::Avx2: return &velvane_nam_kernels_avx2;
    case Tier::Avx512: return &velvane_nam_kernels_avx512;
#endif
    default: return nullptr;
  }
}

std::atomic<const Kernels*> gActive{nullptr};

// The value of VELVANE_SIMD, or null when it is unset or set but empty (an
// empty value asks for nothing).
const char* simd_request()
{
  const char* request = std::getenv("VELVANE_SIMD");
  return request != nullptr && *request != '\0' ? request : nullptr;
}

const Kernels& start_up()
{
  // Chosen once, thread-safely, by whichever thread asks first.
  static const Kernels* const chosen = table_of(choose_tier(best_tier(), simd_request()));
  const Kernels* expected = nullptr;
  gActive.compare_exchange_strong(expected, chosen, std::memory_order_acq_rel);
  return *gActive.load(std::memory_order_acquire);
}

// Chooses before any model exists, so that the audio thread only ever reads the
// pointer.
[[maybe_unused]] const bool kChosenAtStart = (start_up(), true);

} // namespace

const char* tier_name(Tier tier)
{
  switch (tier)
  {
    case Tier::Baseline: return "baseline";
    case Tier::Avx2: return "avx2";
    case Tier::Avx512: return "avx512";
  }
  return "unknown";
}

std::optional<Tier> parse_tier(std::string_view text)
{
  for (Tier t : {Tier::Baseline, Tier::Avx2, Tier::Avx512})
    if (text == tier_name(t))
      return t;
  return std::nullopt;
}

CpuFeatures detect_cpu_features()
{
  CpuFeatures f;
#if VELVANE_SIMD_X86
  const Registers one = cpuid(1, 0);
  f.sse42 = (one.ecx >> 20) & 1;
  f.fma = (one.ecx >> 12) & 1;
  f.avx = (one.ecx >> 28) & 1;
  const bool osxsave = (one.ecx >> 27) & 1;
  if (osxsave)
  {
    const unsigned long long saved = xcr0();
    f.os_saves_ymm = (saved & 0x6) == 0x6;      // SSE and AVX state
    f.os_saves_zmm = (saved & 0xE6) == 0xE6;    // and opmask, ZMM0-15 upper halves, ZMM16-31
  }
  const Registers seven = cpuid(7, 0);
  f.avx2 = (seven.ebx >> 5) & 1;
  f.avx512f = (seven.ebx >> 16) & 1;
  f.avx512dq = (seven.ebx >> 17) & 1;
  f.avx512bw = (seven.ebx >> 30) & 1;
  f.avx512vl = (seven.ebx >> 31) & 1;
#endif
  return f;
}

Tier tier_for(const CpuFeatures& f)
{
  if (!(f.avx && f.avx2 && f.fma && f.os_saves_ymm))
    return Tier::Baseline;
  if (!(f.avx512f && f.avx512vl && f.avx512bw && f.avx512dq && f.os_saves_zmm))
    return Tier::Avx2;
  return Tier::Avx512;
}

Tier best_tier()
{
  static const Tier best = [] {
#if defined(VELVANE_SIMD_WIDE_TIERS)
    return tier_for(detect_cpu_features());
#else
    return Tier::Baseline;
#endif
  }();
  return best;
}

Tier choose_tier(Tier best, const char* request)
{
  if (request == nullptr)
    return best;
  const std::optional<Tier> asked = parse_tier(request);
  if (asked && static_cast<int>(*asked) < static_cast<int>(best))
    return *asked;
  return best;
}

const Kernels& kernels()
{
  if (const Kernels* k = gActive.load(std::memory_order_acquire))
    return *k;
  return start_up();
}

Tier active_tier()
{
  return kernels().tier;
}

const Kernels* kernels_for(Tier tier)
{
  if (static_cast<int>(tier) > static_cast<int>(best_tier()))
    return nullptr;
  return table_of(tier);
}

bool set_active_tier(Tier tier)
{
  const Kernels* k = kernels_for(tier);
  if (k == nullptr)
    return false;
  gActive.store(k, std::memory_order_release);
  return true;
}

std::string describe_selection()
{
  const Tier active = active_tier();
  const Tier best = best_tier();
  const char* request = simd_request();
  std::string text = std::string("SIMD: ") + tier_name(active);
  if (request != nullptr && !parse_tier(request))
    text += std::string(" (VELVANE_SIMD=") + request + " not understood: baseline, avx2 or avx512)";
  else if (active != best)
    text += std::string(" (") + (request != nullptr ? "forced by VELVANE_SIMD" : "chosen by the program")
            + "; this CPU supports " + tier_name(best) + ")";
  else if (request != nullptr && *parse_tier(request) != best)
    text += std::string(" (VELVANE_SIMD=") + request + " is beyond this CPU)";
  return text;
}

} // namespace simd
} // namespace nam
