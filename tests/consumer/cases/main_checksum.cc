// main_checksum.cc: the C kernel through its table, against its fallback.
#include <stdio.h>
#include <sys/auxv.h>

#include "checksum.h"

int main() {
  // The AdvSimd variant is compiled with CRC32 too (its own option, which
  // the build is told is checked here): without it, that target is off.
  if ((getauxval(AT_HWCAP) & HWCAP_CRC32) == 0) {
    zem::DisableTargets(zem::kTargetAdvSimd);
  }
  uint8_t bytes[1000];
  for (int i = 0; i < 1000; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  const uint32_t crc = ChecksumTable::Call(bytes, 1000);
  const uint32_t fallback = N_Fallback::Checksum(bytes, 1000);
  printf("Checksum = 0x%08x through target 0x%llx (Fallback: 0x%08x)\n", crc,
         static_cast<unsigned long long>(ChecksumTable::Target()), fallback);
  return crc == fallback ? 0 : 1;
}
