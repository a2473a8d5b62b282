#include "zem/tick_timer.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/support/calibration.h"
#include "zem/internal/tick_timer.h"

namespace {

using zem::platform::InvariantTicksPerSecond;
using zem::platform::Now;
using zem::platform::ReadTicks;

// The counter's nominal frequency, which the library never reads.
uint64_t NominalFrequency() {
  uint64_t frequency;
  asm volatile("mrs %0, cntfrq_el0" : "=r"(frequency));
  return frequency;
}

TEST(TickTimerTest, FixedAnswersWriteOnlyTheirBytes) {
  char buffer[100];
  memset(buffer, 'x', sizeof(buffer));
  EXPECT_FALSE(zem::platform::GetCpuString(buffer));
  EXPECT_STREQ(buffer, "?");
  for (size_t i = 2; i < sizeof(buffer); ++i) ASSERT_EQ(buffer[i], 'x') << i;

  memset(buffer, 'x', sizeof(buffer));
  EXPECT_TRUE(zem::platform::HaveTimerStop(buffer));
  EXPECT_STREQ(buffer, "");
  for (size_t i = 1; i < sizeof(buffer); ++i) ASSERT_EQ(buffer[i], 'x') << i;
}

TEST(TickTimerTest, TicksPerSecondIsStableAndNearNominal) {
  const double ticks_per_second = InvariantTicksPerSecond();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(InvariantTicksPerSecond(), ticks_per_second);
  }
  const double nominal = static_cast<double>(NominalFrequency());
  ASSERT_GT(nominal, 0.0);
  EXPECT_GT(ticks_per_second, 0.7 * nominal);
  EXPECT_LT(ticks_per_second, 1.4 * nominal);
}

// Now is one reading times the cached 1.0 / ticks per second: exactly the
// product for a reading taken at the same counter value, and between the
// products of the readings around it otherwise.
TEST(TickTimerTest, NowIsReadingTimesReciprocal) {
  const double seconds_per_tick = 1.0 / InvariantTicksPerSecond();
  int exact = 0;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t before = ReadTicks();
    const double now = Now();
    const uint64_t after = ReadTicks();
    ASSERT_LE(static_cast<double>(before) * seconds_per_tick, now);
    ASSERT_GE(static_cast<double>(after) * seconds_per_tick, now);
    if (before == after) {
      ASSERT_EQ(now, static_cast<double>(before) * seconds_per_tick);
      ++exact;
    }
  }
  if (exact == 0) GTEST_SKIP() << "the counter moved during every Now()";
}

TEST(TickTimerTest, NowAdvancesWithTheSteadyClock) {
  const double start = Now();
  const auto steady_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double steady_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                    steady_start)
          .count();
  const double elapsed = Now() - start;
  EXPECT_GE(steady_seconds, 0.02);
  // The Now interval encloses the steady one; the calibration's rate is the
  // largest of three, so it may make seconds somewhat short, never by half.
  EXPECT_GT(elapsed, 0.5 * steady_seconds);
}

// A scripted monotonic clock and counter on virtual time in nanoseconds. A
// clock read takes 20 ns and a counter read 10 ns; the counter runs at
// 62.5 MHz (16 ns a tick), `faster` faster from `fast_from` to `fast_until`.
// Under load, one read in `delay_one_in` (pseudo-random, seeded) is delayed
// by up to 500 us before it reads, as a preempted thread's would be.
struct ScriptedCalibration {
  static int64_t now;
  static uint32_t state;
  static uint32_t delay_one_in;  // 0: never
  static double faster;
  static int64_t fast_from, fast_until;

  static void Reset(uint32_t seed, uint32_t one_in) {
    now = 1000000;
    state = seed;
    delay_one_in = one_in;
    faster = 0.0;
    fast_from = fast_until = 0;
  }
  static void MaybeDelay() {
    if (delay_one_in == 0) return;
    state = state * 1664525u + 1013904223u;
    if ((state >> 8) % delay_one_in == 0) now += 1000 + (state >> 12) % 500000;
  }
  static int64_t Nanos() {
    MaybeDelay();
    const int64_t t = now;
    now += 20;
    return t;
  }
  static uint64_t Ticks() {
    MaybeDelay();
    const int64_t fast = std::max<int64_t>(
        0, std::min(now, fast_until) - std::min(now, fast_from));
    const double ticks = (static_cast<double>(now) + faster * fast) / 16.0;
    now += 10;
    return static_cast<uint64_t>(ticks);
  }
};
int64_t ScriptedCalibration::now = 0;
uint32_t ScriptedCalibration::state = 0;
uint32_t ScriptedCalibration::delay_one_in = 0;
double ScriptedCalibration::faster = 0.0;
int64_t ScriptedCalibration::fast_from = 0;
int64_t ScriptedCalibration::fast_until = 0;

constexpr double kScriptedRate = 62.5e6;

// Three windows of 10 ms, the largest of their rates: a counter 1% faster
// for 6 ms inside one window (any of the three) reads 0.6% faster; a quiet
// calibration takes 30 ms and hardly more, and reads the rate to a few
// parts per million.
TEST(TickTimerTest, CalibrationTakesTheLargestOfThreeWindows) {
  using S = ScriptedCalibration;
  S::Reset(0, 0);
  const int64_t start = S::now;
  const double quiet =
      zem::internal::MeasureTicksPerSecondWith<ScriptedCalibration>();
  // Just below the rate: over the widest span the readings allow.
  EXPECT_LE(quiet, kScriptedRate);
  EXPECT_GE(quiet, kScriptedRate * (1.0 - 1e-5));
  EXPECT_GE(S::now - start, 30000000);
  EXPECT_LT(S::now - start, 30100000);
  for (const int64_t from : {2000000, 12000000, 22000000}) {
    S::Reset(0, 0);
    S::faster = 0.01;
    S::fast_from = S::now + from;
    S::fast_until = S::fast_from + 6000000;
    EXPECT_NEAR(zem::internal::MeasureTicksPerSecondWith<ScriptedCalibration>(),
                1.006 * kScriptedRate, 1e-5 * kScriptedRate)
        << from;
  }
}

// Under load, a counter reading delayed after its clock reading made a
// window read too many ticks for its time, and the largest window kept it:
// here up to 4.5% too fast. Bracketed readings give at most the counter's
// rate, and within 0.1% of it.
TEST(TickTimerTest, DelayedReadingsCannotRaiseTheRate) {
  using S = ScriptedCalibration;
  double worst_before = 0.0;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    S::Reset(seed, 8);
    worst_before = std::max(
        worst_before, zem_test::OneSidedTicksPerSecond<ScriptedCalibration>());
    S::Reset(seed, 8);
    const double rate =
        zem::internal::MeasureTicksPerSecondWith<ScriptedCalibration>();
    EXPECT_LE(rate, kScriptedRate * (1.0 + 1e-6)) << seed;
    EXPECT_GE(rate, kScriptedRate * (1.0 - 1e-3)) << seed;
  }
  EXPECT_GT(worst_before, kScriptedRate * 1.001) << "the script delays none";
}

TEST(TickTimerTest, ResolutionIsBelowAMillisecond) {
  const uint64_t resolution = zem::platform::TimerResolution();
  EXPECT_LT(static_cast<double>(resolution), InvariantTicksPerSecond() / 1000);
}

}  // namespace
