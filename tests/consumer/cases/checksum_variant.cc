// checksum_variant.cc: the C kernel of this variant, in its namespace.
#include "checksum.h"

extern "C" uint32_t checksum_crc32(const uint8_t* bytes, size_t n);

namespace ZEM_TARGET_NAMESPACE {

uint32_t Checksum(const uint8_t* bytes, size_t n) {
  return checksum_crc32(bytes, n);
}

}  // namespace ZEM_TARGET_NAMESPACE
