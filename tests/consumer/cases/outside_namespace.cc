// outside_namespace.cc: variants that define a function outside
// ZEM_TARGET_NAMESPACE, which each variant keeps to itself.
#include "kernel.h"

extern "C" int cases_helper() { return 10; }

namespace ZEM_TARGET_NAMESPACE {

int Kernel() {
  return cases_helper() + (ZEM_TARGET == zem::kTargetAdvSimd ? 2 : 1);
}

}  // namespace ZEM_TARGET_NAMESPACE
