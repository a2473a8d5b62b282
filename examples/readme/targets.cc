// What this processor supports, and which variant the library's queries run.
#include <stdio.h>

#include "zem/dispatch_queries.h"
#include "zem/target_detect.h"

int main() {
  const int64_t supported = zem::SupportedTargets();
  printf("supported:");
  for (const zem::TargetName& t : zem::kTargetNames) {  // best first
    // Targets are bits in one mask, so a name is printed when its bit is set in supported.
    if (supported & t.target) printf(" %s", t.name);
  }
  const int64_t dispatched = zem::DispatchedTarget();
  // The cast matches %llx, because int64_t may be plain long on some platforms.
  printf("\ndispatched: %s (0x%llx), %zu-byte vectors\n",
         zem::NameOfTarget(dispatched),
         static_cast<unsigned long long>(dispatched), zem::VectorBytes());
  printf("lanes of int64: %d, float16: %d, float64: %d\n", zem::HaveInteger64(),
         zem::HaveFloat16(), zem::HaveFloat64());
}
