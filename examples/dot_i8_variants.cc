// DotI8, compiled once per target by zem_add_target_variants: what the
// target allows selects the kernel, best first, so that a better target
// (Scalable2, AdvSimdAes, ...) keeps the path of those it includes.
// ZEM_TARGET_SCALABLE is defined for every SVE target, ZEM_TARGET_ADVSIMD for
// every Advanced SIMD and SVE target, and the compiler's own
// __ARM_FEATURE_DOTPROD says SDOT is there. ZEM_TARGET_NAMESPACE keeps the
// copies apart.

#include "examples/dot_i8.h"

#if defined(ZEM_TARGET_SCALABLE)
#include <arm_sve.h>
#elif defined(ZEM_TARGET_ADVSIMD)
#include <arm_neon.h>
#endif

namespace dot_example {
namespace ZEM_TARGET_NAMESPACE {
namespace {

#if !defined(ZEM_TARGET_SCALABLE)  // which needs no scalar tail

// Products summed in unsigned arithmetic: wraps modulo 2^32 like the vector
// lanes do, where signed overflow would be undefined.
uint32_t ScalarDot(const int8_t* a, const int8_t* b, size_t n, uint32_t sum) {
  for (size_t i = 0; i < n; ++i) {
    sum += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  }
  return sum;
}

#endif

#if !defined(ZEM_TARGET_SCALABLE) && defined(ZEM_TARGET_ADVSIMD)
// The eight lanes of two accumulators, added as unsigned so that they wrap
// modulo 2^32 like the lanes themselves.
uint32_t SumLanes(int32x4_t sum0, int32x4_t sum1) {
  return vaddvq_u32(
      vaddq_u32(vreinterpretq_u32_s32(sum0), vreinterpretq_u32_s32(sum1)));
}
#endif

}  // namespace

int32_t DotI8(const int8_t* a, const int8_t* b, size_t n) {
#if defined(ZEM_TARGET_SCALABLE)
  // Any vector length: SDOT sums four products into each 32-bit lane; the
  // last, partial vector is loaded under a predicate that zeroes the lanes
  // past n, whose products then add nothing.
  svint32_t sum = svdup_n_s32(0);
  const size_t step = svcntb();
  for (size_t i = 0; i < n; i += step) {
    const svbool_t active = svwhilelt_b8_u64(i, n);
    sum = svdot_s32(sum, svld1_s8(active, a + i), svld1_s8(active, b + i));
  }
  return static_cast<int32_t>(
      static_cast<uint32_t>(svaddv_s32(svptrue_b32(), sum)));
#elif defined(ZEM_TARGET_ADVSIMD) && defined(__ARM_FEATURE_DOTPROD)
  // SDOT: four products into each 32-bit lane, two vectors per iteration.
  int32x4_t sum0 = vdupq_n_s32(0), sum1 = vdupq_n_s32(0);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    sum0 = vdotq_s32(sum0, vld1q_s8(a + i), vld1q_s8(b + i));
    sum1 = vdotq_s32(sum1, vld1q_s8(a + i + 16), vld1q_s8(b + i + 16));
  }
  if (i + 16 <= n) {
    sum0 = vdotq_s32(sum0, vld1q_s8(a + i), vld1q_s8(b + i));
    i += 16;
  }
  const uint32_t vector = SumLanes(sum0, sum1);
  return static_cast<int32_t>(ScalarDot(a + i, b + i, n - i, vector));
#elif defined(ZEM_TARGET_ADVSIMD)
  // Widening multiply (int8 x int8 -> int16, exact: at most 2^14), then
  // pairwise add-accumulate into 32-bit lanes.
  int32x4_t sum0 = vdupq_n_s32(0), sum1 = vdupq_n_s32(0);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const int8x16_t va = vld1q_s8(a + i), vb = vld1q_s8(b + i);
    sum0 = vpadalq_s16(sum0, vmull_s8(vget_low_s8(va), vget_low_s8(vb)));
    sum1 = vpadalq_s16(sum1, vmull_high_s8(va, vb));
  }
  const uint32_t vector = SumLanes(sum0, sum1);
  return static_cast<int32_t>(ScalarDot(a + i, b + i, n - i, vector));
#else
  return static_cast<int32_t>(ScalarDot(a, b, n, 0));
#endif
}

}  // namespace ZEM_TARGET_NAMESPACE
}  // namespace dot_example
