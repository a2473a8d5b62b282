#ifndef ZEM_TESTS_SUPPORT_MASK_H_
#define ZEM_TESTS_SUPPORT_MASK_H_

#include <stddef.h>
#include <stdint.h>

#include "zem/target_detect.h"

namespace zem_test {

// The chosen-target word, read through SlotIndex alone. A mask is either 1
// (not initialised) or has bit 16 set and bit 0 clear, with nothing above bit
// 16; so probing bit b together with bit 16 answers b exactly when b is set.
inline int64_t ReadMask(const zem::ChosenTargetMask& mask) {
  constexpr int64_t kBit16 = int64_t{1} << 16;
  if (mask.SlotIndex(1 | kBit16) == 0) return 1;
  int64_t word = 0;
  for (int b = 1; b <= 16; ++b) {
    if (mask.SlotIndex((int64_t{1} << b) | kBit16) == static_cast<size_t>(b)) {
      word |= int64_t{1} << b;
    }
  }
  return word;
}

}  // namespace zem_test

#endif  // ZEM_TESTS_SUPPORT_MASK_H_
