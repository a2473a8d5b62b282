// sum_bytes.cc: compiled once per target by zem_add_target_variants.
#include "sum_bytes.h"

#if defined(ZEM_TARGET_ADVSIMD)
#include <arm_neon.h>
#endif

namespace ZEM_TARGET_NAMESPACE {

uint32_t SumBytes(const uint8_t* bytes, size_t n) {
  uint32_t sum = 0;
  size_t i = 0;
#if defined(ZEM_TARGET_ADVSIMD)
  for (; i + 16 <= n; i += 16) sum += vaddlvq_u8(vld1q_u8(bytes + i));
#endif
  for (; i < n; ++i) sum += bytes[i];
  return sum;
}

}  // namespace ZEM_TARGET_NAMESPACE
