#ifndef ZEM_DISPATCH_QUERIES_H_
#define ZEM_DISPATCH_QUERIES_H_

// Per-target queries. Each goes through a 17-slot dispatch table indexed by
// the chosen-target mask; the first call after load or after the targets were
// reconfigured detects the targets and stores the mask.

#include <stddef.h>
#include <stdint.h>

#include "zem/export.h"

namespace zem {

// The slots that hold a function: 0 (the initialiser) and the variants for
// kTargetScalable2Bytes16 (4), kTargetAdvSimdDotBf16 (12), kTargetAdvSimdAes
// (14), kTargetAdvSimd (15) and kTargetFallback (16).
constexpr int64_t kCompiledSlots = 0x1D011;

// The target bit of the variant that answers.
ZEM_EXPORT int64_t DispatchedTarget();
// That variant's vector size in bytes.
ZEM_EXPORT size_t VectorBytes();
// Whether that variant supports lanes of 64-bit integers, 16-bit and 64-bit
// floating point.
ZEM_EXPORT bool HaveInteger64();
ZEM_EXPORT bool HaveFloat16();
ZEM_EXPORT bool HaveFloat64();

}  // namespace zem

#endif  // ZEM_DISPATCH_QUERIES_H_
