#ifndef ZEM_TESTS_SUPPORT_RETRY_H_
#define ZEM_TESTS_SUPPORT_RETRY_H_

#include <stdio.h>

#include <chrono>
#include <thread>

namespace zem_test {

// Where the counter follows the host's clock (user-mode emulation, the
// virtual machine without instruction counting), a busy host can make one
// measurement fail or come out wrong: a sample spans a preemption, or two
// nearly equal figures compare the wrong way round. A working benchmark
// succeeds within a few attempts; a broken one fails every one of them.
constexpr int kMeasurementAttempts = 10;

// Calls `attempt()` until it returns true, at most kMeasurementAttempts
// times, and returns whether one did. The caller checks the last attempt's
// results as usual, so its test still fails when every attempt failed.
// Failures come in bursts while the host is busy, so each retry waits a
// little longer first (10 ms more each time, under half a second in all).
// A success after failed attempts is noted on standard error.
template <class Attempt>
bool RetryMeasurement(Attempt&& attempt) {
  for (int i = 1; i <= kMeasurementAttempts; ++i) {
    if (i > 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * (i - 1)));
    if (attempt()) {
      if (i > 1) {
        fprintf(stderr, "(measurement succeeded at attempt %d of %d)\n", i,
                kMeasurementAttempts);
      }
      return true;
    }
  }
  return false;
}

}  // namespace zem_test

#endif  // ZEM_TESTS_SUPPORT_RETRY_H_
