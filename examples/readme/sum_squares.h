// sum_squares.h: a kernel with two variants and their dispatch table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zem/dispatch.h"

namespace N_AdvSimd {
int64_t SumSquares(const int16_t* x, size_t n);
}
namespace N_Fallback {
int64_t SumSquares(const int16_t* x, size_t n);
}

using SumSquaresTable = zem::DispatchTable<
    int64_t(const int16_t*, size_t),
    zem::Variant<zem::kTargetAdvSimd, &N_AdvSimd::SumSquares>,
    zem::Variant<zem::kTargetFallback, &N_Fallback::SumSquares>>;
