// main_one.cc: a program with its own kernel, which adds 1 in the Fallback
// variant and 2 in the AdvSimd one to what cases_helper gives.
#include <stdio.h>

#include "kernel.h"

int main() {
  const int value = KernelTableWithAdvSimd::Call();
  printf("Kernel = %d through target 0x%llx\n", value,
         static_cast<unsigned long long>(KernelTableWithAdvSimd::Target()));
  return value == 12 ? 0 : 1;
}
