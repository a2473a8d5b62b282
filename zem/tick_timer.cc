#include "zem/tick_timer.h"

#include <stddef.h>

#include <chrono>

#include "zem/internal/robust_statistics.h"
#include "zem/internal/tick_timer.h"

namespace zem {
namespace platform {
namespace {

// The monotonic clock in nanoseconds (signed 64-bit).
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The largest counter rate over three windows of at least 10 ms each. A
// window ends on the first clock reading at or past its deadline, and the
// counter is read right after that clock reading.
double MeasureTicksPerSecond() {
  constexpr int kWindows = 3;
  constexpr int64_t kWindowNanos = 10 * 1000 * 1000;
  double best = 0.0;
  for (int window = 0; window < kWindows; ++window) {
    const int64_t t0 = SteadyNanos();
    const int64_t deadline = t0 + kWindowNanos;
    const uint64_t c0 = ReadTicks();
    int64_t t;
    uint64_t c1;
    do {
      t = SteadyNanos();
      c1 = ReadTicks();
    } while (t < deadline);
    const double elapsed_seconds = static_cast<double>(t - t0) / 1e9;
    const double rate = static_cast<double>(c1 - c0) / elapsed_seconds;
    best = best > rate ? best : rate;
  }
  return best;
}

}  // namespace

bool GetCpuString(char* cpu100) {
  cpu100[0] = '?';
  cpu100[1] = '\0';
  return false;
}

bool HaveTimerStop(char* cpu100) {
  cpu100[0] = '\0';
  return true;
}

double InvariantTicksPerSecond() {
  static const double ticks_per_second = MeasureTicksPerSecond();
  return ticks_per_second;
}

double Now() {
  static const double seconds_per_tick = 1.0 / InvariantTicksPerSecond();
  return static_cast<double>(ReadTicks()) * seconds_per_tick;
}

uint64_t TimerResolution() {
  constexpr size_t kPasses = 256;
  constexpr size_t kSamples = 256;
  uint64_t samples[kSamples];
  uint64_t pass_results[kPasses];
  for (size_t pass = 0; pass < kPasses; ++pass) {
    for (size_t i = 0; i < kSamples; ++i) {
      const uint64_t first = ReadTicks();
      const uint64_t second = ReadTicks();
      samples[i] = second - first;
    }
    internal::CountSortValues(samples, kSamples);
    pass_results[pass] = internal::HalfRangeMode(samples, kSamples);
  }
  internal::CountSortValues(pass_results, kPasses);
  return internal::HalfRangeMode(pass_results, kPasses);
}

}  // namespace platform
}  // namespace zem
