#include "zem/tick_timer.h"

#include <stddef.h>

#include <chrono>

#include "zem/internal/robust_statistics.h"
#include "zem/internal/tick_timer.h"

namespace zem {
namespace platform {
namespace {

// The calibration's sources: the monotonic clock in nanoseconds (signed
// 64-bit) and the counter.
struct SteadyClockAndCounter {
  static int64_t Nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static uint64_t Ticks() { return ReadTicks(); }
};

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
  static const double ticks_per_second =
      zem::internal::MeasureTicksPerSecondWith<SteadyClockAndCounter>();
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
