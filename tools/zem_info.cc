// zem-info: what the library finds on the processor it runs on.

#include <inttypes.h>
#include <stdio.h>

#include "zem/dispatch_queries.h"
#include "zem/target_detect.h"

namespace {

struct TargetName {
  int64_t bit;
  const char* name;
};
constexpr TargetName kTargetNames[] = {
    {zem::kTargetScalable2Bytes16, "Scalable2Bytes16"},
    {zem::kTargetScalableBytes32, "ScalableBytes32"},
    {zem::kTargetScalable2, "Scalable2"},
    {zem::kTargetScalable, "Scalable"},
    {zem::kTargetAdvSimdDotBf16, "AdvSimdDotBf16"},
    {zem::kTargetAdvSimdAes, "AdvSimdAes"},
    {zem::kTargetAdvSimd, "AdvSimd"},
    {zem::kTargetFallback, "Fallback"},
    {zem::kTargetFallbackLast, "FallbackLast"},
};

const char* NameOf(int64_t bit) {
  for (const TargetName& t : kTargetNames) {
    if (t.bit == bit) return t.name;
  }
  return "?";
}

void PrintTargets() {
  const int64_t supported = zem::SupportedTargets();
  printf("supported targets   0x%016" PRIx64 "\n",
         static_cast<uint64_t>(supported));
  for (const TargetName& t : kTargetNames) {
    if (supported & t.bit) {
      printf("  %-18s0x%" PRIx64 "\n", t.name, static_cast<uint64_t>(t.bit));
    }
  }
  const int64_t dispatched = zem::DispatchedTarget();
  printf("dispatched target   %s (0x%" PRIx64 ")\n", NameOf(dispatched),
         static_cast<uint64_t>(dispatched));
  printf("vector bytes        %zu\n", zem::VectorBytes());
  printf("integer64 lanes     %s\n", zem::HaveInteger64() ? "yes" : "no");
  printf("float16 lanes       %s\n", zem::HaveFloat16() ? "yes" : "no");
  printf("float64 lanes       %s\n", zem::HaveFloat64() ? "yes" : "no");
}

}  // namespace

int main() {
  PrintTargets();
  return 0;
}
