// first.cc: the kernel of the first zem_add_target_variants call on
// two_calls.
#include "two_calls.h"

namespace ZEM_TARGET_NAMESPACE {

int First() { return ZEM_TARGET == zem::kTargetAdvSimd ? 12 : 11; }

}  // namespace ZEM_TARGET_NAMESPACE
