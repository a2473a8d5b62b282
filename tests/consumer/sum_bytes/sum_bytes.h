// sum_bytes.h: the function, its variants and their dispatch table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zem/dispatch.h"

namespace N_AdvSimd {
uint32_t SumBytes(const uint8_t* bytes, size_t n);
}
namespace N_Fallback {
// Gives 0 for n = 0; the 32-bit total wraps on overflow, in both variants alike.
uint32_t SumBytes(const uint8_t* bytes, size_t n);
}

using SumBytesTable = zem::DispatchTable<
    uint32_t(const uint8_t*, size_t),
    zem::Variant<zem::kTargetAdvSimd, &N_AdvSimd::SumBytes>,
    zem::Variant<zem::kTargetFallback, &N_Fallback::SumBytes>>;

// Goes through the table, so DisableTargets affects which variant runs, unlike a direct
// N_Fallback::SumBytes call.
inline uint32_t SumBytes(const uint8_t* bytes, size_t n) {
  return SumBytesTable::Call(bytes, n);
}
