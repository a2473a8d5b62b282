// two_calls.h: the kernels of two zem_add_target_variants calls on one
// program, and their tables.
#pragma once

#include "zem/dispatch.h"

namespace N_AdvSimdAes {
int Second();
}
namespace N_AdvSimd {
int First();
int Second();
}  // namespace N_AdvSimd
namespace N_Fallback {
int First();
int Second();
}  // namespace N_Fallback

using FirstTable =
    zem::DispatchTable<int(),
                       zem::Variant<zem::kTargetAdvSimd, &N_AdvSimd::First>,
                       zem::Variant<zem::kTargetFallback, &N_Fallback::First>>;
using SecondTable = zem::DispatchTable<
    int(), zem::Variant<zem::kTargetAdvSimdAes, &N_AdvSimdAes::Second>,
    zem::Variant<zem::kTargetAdvSimd, &N_AdvSimd::Second>,
    zem::Variant<zem::kTargetFallback, &N_Fallback::Second>>;
