#include "zem/tick_timer.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <chrono>
#include <thread>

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

TEST(TickTimerTest, ResolutionIsBelowAMillisecond) {
  const uint64_t resolution = zem::platform::TimerResolution();
  EXPECT_LT(static_cast<double>(resolution), InvariantTicksPerSecond() / 1000);
}

}  // namespace
