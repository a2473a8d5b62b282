// MeasureShort under user-mode emulation, where the counter ticks at 62.5 MHz
// but its reading moves in steps of about 62 ticks (a microsecond) while
// back-to-back reads are equal (a timer resolution of 0): the clock's step is
// measured and sizes the work, so small budgets give honest figures or a
// warning; and parameters that leave nothing to measure, or would take
// unbounded memory or time, get a clear answer. The clock follows the busy
// host here: what needs a measurement is retried, what is asserted holds
// whatever the host does.

#include <gtest/gtest.h>
#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "tests/support/loop_2000.h"
#include "tests/support/retry.h"
#include "tests/support/warnings.h"
#include "zem/internal/measure_short.h"
#include "zem/nanobenchmark.h"
#include "zem/tick_timer.h"

namespace {

using zem_test::warnings;

// Four dependent adds, whatever the input: far shorter than the step.
size_t AddFour(const void*, size_t input) {
  asm volatile(".rept 4\n\tadd %0, %0, #1\n\t.endr" : "+r"(input));
  return input;
}

TEST(MeasureShortEmulatedTest, TheClocksStepIsMeasured) {
  const zem::internal::ClockStep step = zem::internal::CachedClockStep();
  EXPECT_GE(step.ticks, 16u);
  EXPECT_GT(step.ticks, zem::platform::TimerResolution());
  EXPECT_GT(step.spins_per_tick, 0.0);
}

// max_skip 1 to 64 ticks, less than a step: every call gives a figure above
// 0 within three of its errors (and of the reference's) of a reference taken
// with a large budget in the same attempt, or no figure and a "not resolved"
// warning; never a figure of 0 and never "less than none". Before, figures
// read 0.0 or a whole step, or the call failed with "less than none".
TEST(MeasureShortEmulatedTest, SmallMaxSkipIsHonestOrWarns) {
  const zem_test::WarningRecorder recorder;
  const size_t input = 3;
  std::string report;
  const bool honest = zem_test::RetryMeasurement([&] {
    report.clear();
    zem::Params p;
    p.max_skip = 20000;
    zem::Result reference[1];
    if (zem::MeasureShort(&AddFour, nullptr, &input, 1, reference, p) != 1) {
      warnings.clear();
      return false;
    }
    const double ref = reference[0].ticks_per_call;
    const double ref_error = reference[0].worst_rel_mad * ref;
    bool all = true;
    for (const size_t max_skip : {1, 2, 4, 8, 16, 64}) {
      p.max_skip = max_skip;
      warnings.clear();
      zem::Result r[1] = {{0, -1.0f, -1.0f}};
      const size_t n = zem::MeasureShort(&AddFour, nullptr, &input, 1, r, p);
      // Whatever the host does: a figure is above 0, and a failure says why.
      if (n == 1) {
        EXPECT_GT(r[0].ticks_per_call, 0.0f) << max_skip;
        EXPECT_TRUE(warnings.empty()) << max_skip;
        const double error = r[0].worst_rel_mad * r[0].ticks_per_call;
        const bool close = std::abs(r[0].ticks_per_call - ref) <=
                           3.0 * (error + ref_error) + 0.05 * ref;
        all = all && close;
        report += std::to_string(max_skip) + ": " +
                  std::to_string(r[0].ticks_per_call) + " +- " +
                  std::to_string(error) + "; ";
      } else {
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(warnings.size(), 1u) << max_skip;
        for (const std::string& w : warnings) {
          EXPECT_NE(w.find("not resolved"), std::string::npos) << w;
        }
      }
    }
    report +=
        "reference " + std::to_string(ref) + " +- " + std::to_string(ref_error);
    return all;
  });
  EXPECT_TRUE(honest) << report;
}

// Calls that sleep 20 ms, ten times the default batch_seconds: MeasureShort
// takes at most 30 of them, and gives a figure or says it is not resolved
// (two paired samples of a sleep on a busy host may disagree). Before, it
// took over a hundred (two full rounds of paired samples of seven calls).
int sleeping_calls = 0;
size_t Sleep20ms(const void*, size_t input) {
  ++sleeping_calls;
  const timespec duration = {0, 20 * 1000 * 1000};
  nanosleep(&duration, nullptr);
  return input;
}

TEST(MeasureShortEmulatedTest, LongCallsTakeFewCalls) {
  const zem_test::WarningRecorder recorder;
  const size_t input = 1;
  zem::Result r[1];
  sleeping_calls = 0;
  const size_t n =
      zem::MeasureShort(&Sleep20ms, nullptr, &input, 1, r, zem::Params());
  EXPECT_LE(sleeping_calls, 30);
  if (n == 1) {
    EXPECT_GT(r[0].ticks_per_call, 0.0f);
  } else {
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("not resolved"), std::string::npos)
        << warnings[0];
  }
  printf("%d calls of 20 ms\n", sleeping_calls);
}

// Settings that cannot give records say so, at once: max_skip 0 for
// MeasureShort (which returned 0 quietly before), and for Measure a budget
// whose lists would not fit in memory, refused before anything is allocated
// (before: std::bad_alloc and the end of the process, or 15 GB held).
TEST(MeasureShortEmulatedTest, BadParametersWarn) {
  const zem_test::WarningRecorder recorder;
  const size_t inputs[] = {1, 2};
  zem::Result r[2];
  zem::Params p;
  p.max_skip = 0;
  EXPECT_EQ(zem::MeasureShort(&AddFour, nullptr, inputs, 2, r, p), 0u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Measurement failed: max_skip is 0, must be at least 1\n");
  for (const size_t huge : {size_t{1} << 40, size_t{0x4000000000000}}) {
    warnings.clear();
    p.max_skip = huge;
    EXPECT_EQ(zem::Measure(&zem_test::Loop2000, nullptr, inputs, 2, r, p), 0u);
    ASSERT_EQ(warnings.size(), 1u) << huge;
    EXPECT_NE(warnings[0].find("entries is too long"), std::string::npos)
        << warnings[0];
  }
}

}  // namespace
