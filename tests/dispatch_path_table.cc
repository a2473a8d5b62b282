// An application table's call, compiled as applications compile it, for the
// dispatch-path test's disassembly: in a function of its own (a tail call),
// and inline in a loop beside the same loop calling the variant directly.

#include <stddef.h>
#include <stdint.h>

#include "zem/dispatch.h"

// Variants the optimiser must take as unknown, else the direct loop would
// call a constant function once: GCC's noipa; Clang has no such attribute,
// there the variant is not optimised, which keeps it opaque to its callers.
#if defined(__clang__)
#define ZEM_PATH_OPAQUE __attribute__((noinline, optnone))
#else
#define ZEM_PATH_OPAQUE __attribute__((noipa))
#endif

namespace zem_path {

ZEM_PATH_OPAQUE int64_t Fallback() { return 1; }
ZEM_PATH_OPAQUE int64_t AdvSimd() { return 2; }

using Table =
    zem::DispatchTable<int64_t(), zem::Variant<zem::kTargetFallback, &Fallback>,
                       zem::Variant<zem::kTargetAdvSimd, &AdvSimd>>;

}  // namespace zem_path

extern "C" {

__attribute__((noinline)) int64_t zem_path_table_call() {
  return zem_path::Table::Call();
}

__attribute__((noinline)) int64_t zem_path_table_loop(size_t n) {
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += zem_path::Table::Call();
    asm volatile("" : "+r"(sum));
  }
  return sum;
}

__attribute__((noinline)) int64_t zem_path_direct_loop(size_t n) {
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += zem_path::AdvSimd();
    asm volatile("" : "+r"(sum));
  }
  return sum;
}

}  // extern "C"
