// kernels.cc: compiled once per target by zem_add_target_variants.
#include "kernels.h"

#include <stdio.h>
#include <stdlib.h>

#include <numeric>
#include <vector>

namespace isolation {
namespace ZEM_TARGET_NAMESPACE {

namespace {

// The variant's own table, built by its static initialiser (compiled for
// this target, like the shared one's copy in this unit): that runs at load
// only where the processor supports the target. It says so where the
// compiler did not use the target's instructions (which would fault).
std::vector<float> RampHere(uint32_t n) {
  if ((zem::DetectedTargets() & ZEM_TARGET) == 0) {
    fprintf(stderr, "the %s variant's static initialiser ran\n",
            ZEM_TARGET_NAME);
    abort();
  }
  return Ramp(n);
}
const std::vector<float> kRamp = RampHere(48);

}  // namespace

// 3 * 0.5 * 2 + (n - 3) * 1 * 2 = 2n - 3 for n >= 3 (the two tables' entries
// cancel out once they are built).
float Kernel(size_t n) {
  CountCall();
  std::vector<float> v(3, 0.5f);
  v.resize(n, 1.0f);
  std::vector<float> scaled(n);
  ScaleInto(scaled.data(), v.data(), n, 2.0f);
  const float sum = std::accumulate(scaled.begin(), scaled.end(), 0.0f);
  return kRamp.size() == 48 && kSharedRamp.size() == 64
             ? sum + kRamp[47] - kSharedRamp[47]
             : -1.0f;
}

const char* Name() { return ZEM_TARGET_NAME; }

void Throw() {
  CountCall();
  throw KernelError(ZEM_TARGET);
}

}  // namespace ZEM_TARGET_NAMESPACE
}  // namespace isolation
