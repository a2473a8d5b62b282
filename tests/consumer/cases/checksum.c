/* checksum.c: a C kernel, compiled once per target by
   zem_add_target_variants, which chooses its code by the compiler's feature
   macros. Its function is private to each variant; checksum_variant.cc puts
   it in the variant's namespace. */
#include <stddef.h>
#include <stdint.h>

#if defined(__ARM_FEATURE_CRC32)
#include <arm_acle.h>
#endif

uint32_t checksum_crc32(const uint8_t* bytes, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
#if defined(__ARM_FEATURE_CRC32)
    crc = __crc32b(crc, bytes[i]);
#else
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
#endif
  }
  return ~crc;
}
