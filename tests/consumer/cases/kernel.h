// kernel.h: a kernel's variants (AdvSimd and Fallback) and its table,
// enclosed in KERNEL_NAMESPACE where a library defines it.
#pragma once

#include "zem/dispatch.h"

#if defined(KERNEL_NAMESPACE)
namespace KERNEL_NAMESPACE {
#endif

namespace N_AdvSimd {
int Kernel();
}
namespace N_Fallback {
int Kernel();
}

using KernelTable =
    zem::DispatchTable<int(),
                       zem::Variant<zem::kTargetFallback, &N_Fallback::Kernel>>;
using KernelTableWithAdvSimd =
    zem::DispatchTable<int(),
                       zem::Variant<zem::kTargetAdvSimd, &N_AdvSimd::Kernel>,
                       zem::Variant<zem::kTargetFallback, &N_Fallback::Kernel>>;

#if defined(KERNEL_NAMESPACE)
}  // namespace KERNEL_NAMESPACE
using KERNEL_NAMESPACE::KernelTable;
#endif
