// checksum.h: a C kernel's variants and their table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zem/dispatch.h"

namespace N_Scalable2 {
uint32_t Checksum(const uint8_t* bytes, size_t n);
}
namespace N_AdvSimdAes {
uint32_t Checksum(const uint8_t* bytes, size_t n);
}
namespace N_AdvSimd {
uint32_t Checksum(const uint8_t* bytes, size_t n);
}
namespace N_Fallback {
uint32_t Checksum(const uint8_t* bytes, size_t n);
}

using ChecksumTable = zem::DispatchTable<
    uint32_t(const uint8_t*, size_t),
    zem::Variant<zem::kTargetScalable2, &N_Scalable2::Checksum>,
    zem::Variant<zem::kTargetAdvSimdAes, &N_AdvSimdAes::Checksum>,
    zem::Variant<zem::kTargetAdvSimd, &N_AdvSimd::Checksum>,
    zem::Variant<zem::kTargetFallback, &N_Fallback::Checksum>>;
