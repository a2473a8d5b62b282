// sum_squares.cc: compiled once per target by zem_add_target_variants. The
// Advanced SIMD variant takes 32 elements a step into eight accumulators,
// which it clears and adds up whatever n is: a cost that short inputs never
// repay.
#include "sum_squares.h"

#if defined(ZEM_TARGET_ADVSIMD)
#include <arm_neon.h>
#endif

namespace ZEM_TARGET_NAMESPACE {

int64_t SumSquares(const int16_t* x, size_t n) {
  int64_t sum = 0;
  size_t i = 0;
#if defined(ZEM_TARGET_ADVSIMD)
  int32x4_t acc[8];
  for (int a = 0; a < 8; ++a) acc[a] = vdupq_n_s32(0);
  for (; i + 32 <= n; i += 32) {
    for (int a = 0; a < 4; ++a) {
      const int16x8_t v = vld1q_s16(x + i + 8 * a);
      acc[2 * a] = vmlal_s16(acc[2 * a], vget_low_s16(v), vget_low_s16(v));
      acc[2 * a + 1] = vmlal_high_s16(acc[2 * a + 1], v, v);
    }
  }
  for (int a = 0; a < 8; ++a) sum += vaddlvq_s32(acc[a]);
#endif
  for (; i < n; ++i) sum += x[i] * x[i];
  return sum;
}

}  // namespace ZEM_TARGET_NAMESPACE
