// main_two_calls.cc: both calls' kernels, each through its table, on this
// processor and on one without AES.
#include <stdio.h>

#include "two_calls.h"

int main() {
  const bool aes = (zem::SupportedTargets() & zem::kTargetAdvSimdAes) != 0;
  const int first = FirstTable::Call(), second = SecondTable::Call();
  zem::DisableTargets(zem::kTargetAdvSimdAes | zem::kTargetAdvSimd);
  const int first_fallback = FirstTable::Call();
  const int second_fallback = SecondTable::Call();
  printf("First = %d, Second = %d; without AdvSimd: %d, %d\n", first, second,
         first_fallback, second_fallback);
  return first == 12 && second == (aes ? 23 : 22) && first_fallback == 11 &&
                 second_fallback == 21
             ? 0
             : 1;
}
