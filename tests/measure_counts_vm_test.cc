// MeasureShortCounts on the exact clock: run in the test virtual machine
// under -icount shift=0, where one instruction takes 1 ns of virtual time (16
// per counter tick) and the emulated processor counts its instructions
// exactly. The functions measured cost exactly v adds (or v taken branches)
// plus a constant.

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "tests/support/jump_adds.h"
#include "tests/support/warnings.h"
#include "zem/nanobenchmark.h"

namespace {

constexpr double kInstructionsPerTick = 16.0;
constexpr size_t kMaxJumpBranches = 64;

// `input` taken branches, each to the next instruction, by a jump into an
// unrolled block of kMaxJumpBranches; input <= kMaxJumpBranches.
__attribute__((noinline)) size_t JumpBranches(const void*, size_t input) {
  size_t x = input;
  asm volatile(
      "adr x9, 1f\n\t"
      "sub x9, x9, %1, lsl #2\n\t"
      "br x9\n\t"
      ".rept 64\n\t"
      "b .+4\n\t"
      ".endr\n"
      "1:"
      : "+r"(x)
      : "r"(input)
      : "x9");
  return x;
}

struct Timed {
  std::vector<zem::CountedResult> results;
  double seconds;
};

Timed MeasureCounts(zem::BenchFunc func, const std::vector<size_t>& inputs) {
  Timed run;
  run.results.resize(inputs.size());
  const double start = zem_test::GuestSeconds();
  const size_t n =
      zem::MeasureShortCounts(func, nullptr, inputs.data(), inputs.size(),
                              run.results.data(), zem::Params());
  run.seconds = zem_test::GuestSeconds() - start;
  run.results.resize(n);
  return run;
}

// Guest seconds of MeasureShort for the same function and inputs.
double MeasureShortSeconds(zem::BenchFunc func,
                           const std::vector<size_t>& inputs) {
  std::vector<zem::Result> results(inputs.size());
  const double start = zem_test::GuestSeconds();
  const size_t n =
      zem::MeasureShort(func, nullptr, inputs.data(), inputs.size(),
                        results.data(), zem::Params());
  const double seconds = zem_test::GuestSeconds() - start;
  EXPECT_EQ(n, std::set<size_t>(inputs.begin(), inputs.end()).size());
  return seconds;
}

// Instructions of a record beyond its adds, by its ticks and by its count.
double TickConstant(const zem::CountedResult& r) {
  return r.ticks.ticks_per_call * kInstructionsPerTick -
         static_cast<double>(r.ticks.input_value);
}
double CountConstant(const zem::CountedResult& r) {
  return r.counts.per_call[zem::kCallInstructions] -
         static_cast<double>(r.ticks.input_value);
}

class MeasureCountsVmTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The clock's calibration on the process's first use is not the
    // benchmark's time.
    const Timed warm = MeasureCounts(&zem_test::JumpAdds, {64});
    ASSERT_EQ(warm.results.size(), 1u);
    const zem::CountedResult& r = warm.results[0];
    ASSERT_TRUE(r.counts.IsValid(zem::kCallInstructions));
    line_ = CountConstant(r);
    printf("constant: %.2f instructions by count, %.2f by ticks; valid %#x\n",
           line_, TickConstant(r), r.counts.valid_bits);
    // The count's constant is the tick figure's, within that figure's
    // tolerance (the ticks' step is 16 instructions).
    EXPECT_NEAR(line_, TickConstant(r), 2.0);
  }
  // The instructions of v = 64 beyond its adds.
  static double line_;

  // Every record on the line v + line_ within half an instruction, counted
  // throughout, and the time at most 1.5 times MeasureShort's.
  static void ExpectExact(const Timed& run, const std::vector<size_t>& inputs) {
    const std::set<size_t> distinct(inputs.begin(), inputs.end());
    ASSERT_EQ(run.results.size(), distinct.size());
    for (const zem::CountedResult& r : run.results) {
      ASSERT_TRUE(r.counts.IsValid(zem::kCallInstructions));
      EXPECT_NEAR(CountConstant(r), line_, 0.5) << "v " << r.ticks.input_value;
      EXPECT_EQ(r.counts.scale[zem::kCallInstructions], 1.0f);
    }
    const double short_seconds =
        MeasureShortSeconds(&zem_test::JumpAdds, inputs);
    printf("%zu inputs from %zu: %.4f s with counts, %.4f s without\n",
           distinct.size(), *distinct.begin(), run.seconds, short_seconds);
    EXPECT_LE(run.seconds, 1.5 * short_seconds);
  }

 private:
  zem_test::WarningRecorder recorder_;

 protected:
  void TearDown() override { EXPECT_TRUE(zem_test::warnings.empty()); }
};
double MeasureCountsVmTest::line_ = 0.0;

// One input, functions of 1 to 4096 adds (and the constant).
TEST_F(MeasureCountsVmTest, InstructionsExactAtAnyLength) {
  for (const size_t v : {size_t{1}, size_t{4}, size_t{64}, size_t{1024},
                         zem_test::kMaxJumpAdds}) {
    const std::vector<size_t> inputs = {v};
    ExpectExact(MeasureCounts(&zem_test::JumpAdds, inputs), inputs);
  }
}

// 16 distinct inputs whose costs differ, 64 to 1024 adds.
TEST_F(MeasureCountsVmTest, InstructionsExactForSixteenInputs) {
  const std::vector<size_t> inputs = zem_test::SweepInputs(16);
  ExpectExact(MeasureCounts(&zem_test::JumpAdds, inputs), inputs);
}

// v taken branches: v more branches than none, where the processor counts
// branches; the instructions grow by v as well.
TEST_F(MeasureCountsVmTest, TakenBranchesExact) {
  const std::vector<size_t> inputs = {0, 1, 8, kMaxJumpBranches};
  const Timed run = MeasureCounts(&JumpBranches, inputs);
  ASSERT_EQ(run.results.size(), inputs.size());
  const zem::CountedResult& none = run.results[0];
  for (const zem::CountedResult& r : run.results) {
    const double v = static_cast<double>(r.ticks.input_value);
    ASSERT_TRUE(r.counts.IsValid(zem::kCallInstructions));
    EXPECT_NEAR(r.counts.per_call[zem::kCallInstructions] -
                    none.counts.per_call[zem::kCallInstructions],
                v, 0.5);
    printf("%2.0f taken branches: %.2f instructions", v,
           r.counts.per_call[zem::kCallInstructions]);
    if (r.counts.IsValid(zem::kCallBranches)) {
      EXPECT_NEAR(r.counts.per_call[zem::kCallBranches] -
                      none.counts.per_call[zem::kCallBranches],
                  v, 0.5);
      printf(", %.2f branches", r.counts.per_call[zem::kCallBranches]);
    }
    printf("\n");
  }
}

}  // namespace
