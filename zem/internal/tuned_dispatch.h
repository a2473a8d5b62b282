#ifndef ZEM_INTERNAL_TUNED_DISPATCH_H_
#define ZEM_INTERNAL_TUNED_DISPATCH_H_

// The processor's identification seam. Not installed.

#include <stdint.h>

#include <atomic>

namespace zem {
namespace internal {

// A seam for white-box tests: when set, IdentifyProcessor calls it, with the
// CPU it moved the thread to (-1 where it could not move it), in place of
// reading the main ID register. Null otherwise.
using CoreIdReader = uint64_t (*)(int cpu);
extern std::atomic<CoreIdReader> core_id_reader_for_test
    __attribute__((visibility("hidden")));

}  // namespace internal
}  // namespace zem

#endif  // ZEM_INTERNAL_TUNED_DISPATCH_H_
