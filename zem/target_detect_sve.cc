// The library's only scalable-vector instruction. This file alone is compiled
// for SVE; the probe is reached only after SVE was detected, so the rest of the
// library runs on any AArch64 processor.

#include <stdint.h>

#include "zem/internal/target_detect.h"

namespace zem {
namespace internal {

int64_t ProbeVectorLength(int64_t targets) {
  uint64_t vector_bytes;
  asm volatile("cntb %0" : "=r"(vector_bytes));
  return LengthTarget(targets, vector_bytes);
}

}  // namespace internal
}  // namespace zem
