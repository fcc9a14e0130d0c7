// The table of this tier's kernels: the one global symbol of the tier's object.

#include "tier.h"

// Collects the addresses of this tier's kernels into one constant table, so that code holding the
// table reaches them through function pointers. The same source yields a different table for each
// tier, since the macros choose the symbol, the Tier value and the namespace the addresses come
// from.
extern "C" const nam::simd::Kernels VELVANE_SIMD_ENTRY;

// Designators have to follow the order in which Kernels declares its members, so a new kernel goes
// in at its member's place.
extern "C" const nam::simd::Kernels VELVANE_SIMD_ENTRY = {
  .tier = nam::simd::Tier::VELVANE_SIMD_TIER,
  .gemm = &nam::simd::VELVANE_SIMD_NS::gemm,
  .depthwise = &nam::simd::VELVANE_SIMD_NS::depthwise,
  .tanh = &nam::simd::VELVANE_SIMD_NS::tanh,
  .sigmoid = &nam::simd::VELVANE_SIMD_NS::sigmoid,
  .silu = &nam::simd::VELVANE_SIMD_NS::silu,
  .fast_tanh = &nam::simd::VELVANE_SIMD_NS::fast_tanh,
  .hard_tanh = &nam::simd::VELVANE_SIMD_NS::hard_tanh,
  .relu = &nam::simd::VELVANE_SIMD_NS::relu,
  .leaky_relu = &nam::simd::VELVANE_SIMD_NS::leaky_relu,
  .prelu = &nam::simd::VELVANE_SIMD_NS::prelu,
  .hard_swish = &nam::simd::VELVANE_SIMD_NS::hard_swish,
  .leaky_hard_tanh = &nam::simd::VELVANE_SIMD_NS::leaky_hard_tanh,
  .softsign = &nam::simd::VELVANE_SIMD_NS::softsign,
  .add = &nam::simd::VELVANE_SIMD_NS::add,
  .a2_process_3 = &nam::simd::VELVANE_SIMD_NS::a2_process_3,
  .a2_process_8 = &nam::simd::VELVANE_SIMD_NS::a2_process_8,
  .sinc_dot = &nam::simd::VELVANE_SIMD_NS::sinc_dot,
  .dot = &nam::simd::VELVANE_SIMD_NS::dot,
  .lstm_step = &nam::simd::VELVANE_SIMD_NS::lstm_step,
  .reference_product = &nam::simd::VELVANE_SIMD_NS::reference_product,
};
