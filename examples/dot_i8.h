#ifndef ZEM_EXAMPLES_DOT_I8_H_
#define ZEM_EXAMPLES_DOT_I8_H_

// DotI8: the dot product of two int8 arrays, one source compiled per target
// (dot_i8_variants.cc through zem_add_target_variants) and dispatched at run
// time through a zem::DispatchTable.

#include <stddef.h>
#include <stdint.h>

#include "zem/dispatch.h"
#include "zem/target_detect.h"

namespace dot_example {

// The variants, one per target, each in its target's namespace. All return
// the sum of a[i] * b[i] modulo 2^32 (exact whenever it fits in int32_t,
// always for n < 131072), so they agree exactly on every input.
#define DOT_EXAMPLE_DECLARE_VARIANT(name)                      \
  namespace N_##name {                                         \
    int32_t DotI8(const int8_t* a, const int8_t* b, size_t n); \
  }
DOT_EXAMPLE_DECLARE_VARIANT(Scalable)
DOT_EXAMPLE_DECLARE_VARIANT(AdvSimdDotBf16)
DOT_EXAMPLE_DECLARE_VARIANT(AdvSimd)
DOT_EXAMPLE_DECLARE_VARIANT(Fallback)
#undef DOT_EXAMPLE_DECLARE_VARIANT

using DotI8Table = zem::DispatchTable<
    int32_t(const int8_t*, const int8_t*, size_t),
    zem::Variant<zem::kTargetScalable, &N_Scalable::DotI8>,
    zem::Variant<zem::kTargetAdvSimdDotBf16, &N_AdvSimdDotBf16::DotI8>,
    zem::Variant<zem::kTargetAdvSimd, &N_AdvSimd::DotI8>,
    zem::Variant<zem::kTargetFallback, &N_Fallback::DotI8>>;

// The best variant this processor supports.
inline int32_t DotI8(const int8_t* a, const int8_t* b, size_t n) {
  return DotI8Table::Call(a, b, n);
}

}  // namespace dot_example

#endif  // ZEM_EXAMPLES_DOT_I8_H_
