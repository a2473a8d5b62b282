// kernels.cc: compiled once per target by zem_add_target_variants.
#include "kernels.h"

#include <numeric>
#include <vector>

namespace isolation {
namespace ZEM_TARGET_NAMESPACE {

// 3 * 0.5 * 2 + (n - 3) * 1 * 2 = 2n - 3 for n >= 3.
float Kernel(size_t n) {
  CountCall();
  std::vector<float> v(3, 0.5f);
  v.resize(n, 1.0f);
  std::vector<float> scaled(n);
  ScaleInto(scaled.data(), v.data(), n, 2.0f);
  return std::accumulate(scaled.begin(), scaled.end(), 0.0f);
}

const char* Name() { return ZEM_TARGET_NAME; }

void Throw() {
  CountCall();
  throw KernelError(ZEM_TARGET);
}

}  // namespace ZEM_TARGET_NAMESPACE
}  // namespace isolation
