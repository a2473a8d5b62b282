#ifndef ZEM_TESTS_SUPPORT_CALIBRATION_H_
#define ZEM_TESTS_SUPPORT_CALIBRATION_H_

// The counter's calibration as it was before its readings were bracketed,
// for the tests and tables that compare the two: three windows of at least
// 10 ms, the counter read once after each clock reading, a window's rate
// its ticks over its first and last clock readings, the largest of the
// three. A counter reading delayed after the window's last clock reading
// counts ticks beyond the window's time and raises the rate. `Source`
// supplies Nanos() (the monotonic clock) and Ticks() (the counter).

#include <stdint.h>

#include <algorithm>

namespace zem_test {

template <class Source>
double OneSidedTicksPerSecond() {
  double best = 0.0;
  for (int window = 0; window < 3; ++window) {
    const int64_t t0 = Source::Nanos();
    const uint64_t c0 = Source::Ticks();
    int64_t t;
    uint64_t c1;
    do {
      t = Source::Nanos();
      c1 = Source::Ticks();
    } while (t < t0 + 10000000);
    best = std::max(best, static_cast<double>(c1 - c0) /
                              (static_cast<double>(t - t0) / 1e9));
  }
  return best;
}

}  // namespace zem_test

#endif  // ZEM_TESTS_SUPPORT_CALIBRATION_H_
