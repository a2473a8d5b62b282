// The app of tests/consumer/android: where zem is built (arm64-v8a), sums
// bytes through the README's SumBytes table; elsewhere runs without it.
#include <stdio.h>

#if defined(APP_WITH_ZEM)
#include <stdint.h>

#include "sum_bytes.h"
#endif

int main() {
#if defined(APP_WITH_ZEM)
  uint8_t bytes[1000];
  for (int i = 0; i < 1000; ++i) bytes[i] = static_cast<uint8_t>(i);
  const uint32_t sum = SumBytes(bytes, 1000);
  const uint32_t fallback = N_Fallback::SumBytes(bytes, 1000);
  printf("with zem: SumBytes = %u through target 0x%llx (Fallback: %u)\n", sum,
         static_cast<unsigned long long>(SumBytesTable::Target()), fallback);
  return sum == fallback ? 0 : 1;
#else
  printf("without zem\n");
  return 0;
#endif
}
