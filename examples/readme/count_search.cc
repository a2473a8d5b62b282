// Ticks and instructions per call of two searches of a sorted array.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>

#include "zem/nanobenchmark.h"

int32_t sorted[1024];

// The index of the first element not below key: one element after another,
// or by halving the range.
size_t FindLinear(const int32_t* a, size_t n, int32_t key) {
  size_t i = 0;
  while (i < n && a[i] < key) ++i;
  return i;
}
size_t FindBinary(const int32_t* a, size_t n, int32_t key) {
  return std::lower_bound(a, a + n, key) - a;
}

using Find = size_t (*)(const int32_t*, size_t, int32_t);
size_t CallFind(const void* arg, size_t n) {  // arg: the search; n: the size
  return (*static_cast<const Find*>(arg))(sorted, n, sorted[n - 1]);
}

int main() {
  // Data the compiler cannot know: 0, 2, 4, ...
  for (int i = 0; i < 1024; ++i) sorted[i] = 2 * i * zem::Unpredictable1();
  const Find searches[] = {&FindLinear, &FindBinary};
  const size_t sizes[] = {64, 1024};
  for (const Find& find : searches) {
    zem::CountedResult r[2];
    const size_t n = zem::MeasureShortCounts(
        &CallFind, reinterpret_cast<const uint8_t*>(&find), sizes, 2, r, {});
    for (size_t i = 0; i < n; ++i) {
      printf("%s n=%4zu: %8.2f ticks, %7.1f instructions per call\n",
             find == searches[0] ? "linear" : "binary", r[i].ticks.input_value,
             r[i].ticks.ticks_per_call,
             r[i].counts.per_call[zem::kCallInstructions]);  // 0: not counted
    }
  }
}
