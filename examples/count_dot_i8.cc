// Ticks and instructions per call of two DotI8 variants.
#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "examples/dot_i8.h"
#include "zem/nanobenchmark.h"

using Dot = int32_t (*)(const int8_t*, const int8_t*, size_t);
// With these fills each product is -6, so a run over 64 elements sums to -384 and one over 1024 to
// -6144.
std::vector<int8_t> a(1024, 3), b(1024, -2);

size_t CallDot(const void* arg, size_t n) {  // arg: the variant
  // Passing through uint32_t keeps a negative sum from sign-extending into a 64-bit size_t: -384
  // becomes 4294966912.
  return static_cast<uint32_t>(
      (*static_cast<const Dot*>(arg))(a.data(), b.data(), n));
}

int main() {
  const Dot variants[] = {&dot_example::N_Fallback::DotI8,
                          &dot_example::N_AdvSimd::DotI8};
  const size_t sizes[] = {64, 1024};
  for (const Dot& dot : variants) {
    zem::CountedResult r[2];
    // CallDot dereferences arg, so it gets the address of the array element holding the function
    // pointer. Only the first n entries of r are read afterwards.
    const size_t n = zem::MeasureShortCounts(
        &CallDot, reinterpret_cast<const uint8_t*>(&dot), sizes, 2, r, {});
    for (size_t i = 0; i < n; ++i) {
      printf("%s n=%4zu: %7.2f ticks, %7.1f instructions per call\n",
             dot == variants[0] ? "Fallback" : "AdvSimd ",
             r[i].ticks.input_value, r[i].ticks.ticks_per_call,
             r[i].counts.per_call[zem::kCallInstructions]);  // 0: not counted
    }
  }
}
