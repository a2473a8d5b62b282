// First calls of the timer and of the benchmark's caches. Nothing in this
// program's own process touches them: every check runs in a child forked
// from it, whose first call is therefore the first of its process.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zem/internal/nanobenchmark.h"
#include "zem/internal/tick_timer.h"
#include "zem/nanobenchmark.h"

namespace {

using zem::platform::InvariantTicksPerSecond;
using zem::platform::Now;
using zem::platform::ReadTicks;

// Reports a failed check in the child and makes it exit with status 1.
#define CHILD_CHECK(condition)                                 \
  do {                                                         \
    if (!(condition)) {                                        \
      fprintf(stderr, "child check failed: %s\n", #condition); \
      return 1;                                                \
    }                                                          \
  } while (0)

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// The first Now calibrates: three windows of at least 10 ms each.
int FirstNowCalibrates() {
  const auto start = std::chrono::steady_clock::now();
  const double now = Now();
  CHILD_CHECK(SecondsSince(start) >= 0.030);
  CHILD_CHECK(now > 0.0);
  const double ticks_per_second = InvariantTicksPerSecond();
  CHILD_CHECK(ticks_per_second > 0.0);
  // The reciprocal was taken of this very value.
  const uint64_t before = ReadTicks();
  const double later = Now();
  const uint64_t after = ReadTicks();
  const double seconds_per_tick = 1.0 / ticks_per_second;
  CHILD_CHECK(static_cast<double>(before) * seconds_per_tick <= later);
  CHILD_CHECK(later <= static_cast<double>(after) * seconds_per_tick);
  return 0;
}

int FirstTicksPerSecondCalibrates() {
  const auto start = std::chrono::steady_clock::now();
  const double ticks_per_second = InvariantTicksPerSecond();
  CHILD_CHECK(SecondsSince(start) >= 0.030);
  CHILD_CHECK(InvariantTicksPerSecond() == ticks_per_second);
  CHILD_CHECK(zem::internal::CachedTicksPerSecond() == ticks_per_second);
  return 0;
}

// Threads released at once make the first calls of InvariantTicksPerSecond,
// Now and the benchmark's two caches; all of them end up with one value of
// each.
int ConcurrentFirstCallsAgree() {
  constexpr int kThreads = 8;
  struct Seen {
    double ticks_per_second = 0.0;
    double cached_ticks_per_second = 0.0;
    uint64_t resolution = 0;
    uint64_t before = 0, after = 0;
    double now = 0.0;
  };
  std::vector<Seen> seen(kThreads);
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen, &waiting] {
      waiting.fetch_sub(1);
      while (waiting.load() != 0) {
      }
      Seen& s = seen[t];
      switch (t % 4) {  // a different first call per thread
        case 0:
          s.ticks_per_second = InvariantTicksPerSecond();
          break;
        case 1:
          s.before = ReadTicks();
          s.now = Now();
          s.after = ReadTicks();
          break;
        case 2:
          s.resolution = zem::internal::CachedTimerResolution();
          break;
        case 3:
          s.cached_ticks_per_second = zem::internal::CachedTicksPerSecond();
          break;
      }
      if (t % 4 != 0) s.ticks_per_second = InvariantTicksPerSecond();
      if (t % 4 != 2) s.resolution = zem::internal::CachedTimerResolution();
      if (t % 4 != 3) {
        s.cached_ticks_per_second = zem::internal::CachedTicksPerSecond();
      }
    });
  }
  for (std::thread& t : threads) t.join();

  const double ticks_per_second = seen[0].ticks_per_second;
  CHILD_CHECK(ticks_per_second > 0.0);
  for (const Seen& s : seen) {
    CHILD_CHECK(s.ticks_per_second == ticks_per_second);
    CHILD_CHECK(s.cached_ticks_per_second == ticks_per_second);
    CHILD_CHECK(s.resolution == seen[0].resolution);
    if (s.now != 0.0) {
      const double seconds_per_tick = 1.0 / ticks_per_second;
      CHILD_CHECK(static_cast<double>(s.before) * seconds_per_tick <= s.now);
      CHILD_CHECK(s.now <= static_cast<double>(s.after) * seconds_per_tick);
    }
  }
  return 0;
}

TEST(TimerFirstCallDeathTest, FirstNowCalibrates) {
  EXPECT_EXIT(exit(FirstNowCalibrates()), testing::ExitedWithCode(0), "");
}

TEST(TimerFirstCallDeathTest, FirstTicksPerSecondCalibrates) {
  EXPECT_EXIT(exit(FirstTicksPerSecondCalibrates()), testing::ExitedWithCode(0),
              "");
}

TEST(TimerFirstCallDeathTest, ConcurrentFirstCallsAgree) {
  EXPECT_EXIT(exit(ConcurrentFirstCallsAgree()), testing::ExitedWithCode(0),
              "");
}

}  // namespace
