// Ticks and nanoseconds per call of a function, for a sweep of sizes.
#include <stdint.h>
#include <stdio.h>

#include "zem/nanobenchmark.h"
#include "zem/tick_timer.h"

uint8_t bytes[4096];

// The measured function: `arg` is unused here, `n` is the input. Return
// the result: the benchmark consumes it, so the work is not optimised away.
size_t SumBytes(const void* /*arg*/, size_t n) {
  size_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += bytes[i];
  return sum;
}

int main() {
  // Data the compiler cannot know, so it cannot compute the sums itself.
  for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = zem::Unpredictable1();
  const size_t sizes[] = {64, 512, 4096};
  zem::Result r[3];
  zem::Params params;
  params.max_skip = 4000;  // ticks left out per size: larger, more precise
  const size_t n = zem::MeasureShort(&SumBytes, nullptr, sizes, 3, r, params);
  const double ns_per_tick = 1e9 / zem::platform::InvariantTicksPerSecond();
  for (size_t i = 0; i < n; ++i) {
    printf("n=%4zu: %8.1f ticks %9.1f ns\n", r[i].input_value,
           r[i].ticks_per_call, r[i].ticks_per_call * ns_per_tick);
  }
  if (n != 3) return 1;  // failed: the reason went to the warn handler
  printf("worst relative error: %.1f%%\n", 100.0 * r[2].worst_rel_mad);
}
