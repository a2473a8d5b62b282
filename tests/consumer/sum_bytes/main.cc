// main.cc: calls the variant of the best target this processor supports.
#include <stdio.h>

#include "sum_bytes.h"

int main() {
  zem::DisableTargetsFromEnvironment();  // honour ZEM_DISABLE_TARGETS
  uint8_t bytes[1000];
  for (int i = 0; i < 1000; ++i) bytes[i] = static_cast<uint8_t>(i);
  const uint32_t sum = SumBytes(bytes, 1000);
  const uint32_t fallback = N_Fallback::SumBytes(bytes, 1000);
  printf("SumBytes = %u through target 0x%llx (Fallback: %u)\n", sum,
         static_cast<unsigned long long>(SumBytesTable::Target()), fallback);
  return sum == fallback ? 0 : 1;
}
