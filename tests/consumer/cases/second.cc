// second.cc: the kernel of the second zem_add_target_variants call on
// two_calls, which also names a target the first did not.
#include "two_calls.h"

namespace ZEM_TARGET_NAMESPACE {

int Second() {
  return ZEM_TARGET == zem::kTargetAdvSimdAes ? 23
         : ZEM_TARGET == zem::kTargetAdvSimd  ? 22
                                              : 21;
}

}  // namespace ZEM_TARGET_NAMESPACE
