// MeasureShort on the exact clock: run in the test virtual machine under
// -icount shift=0, where one instruction takes 1 ns of virtual time (16 per
// counter tick) and the machine's monotonic clock is virtual time, so both
// the figures and the time they take are exact instruction counts. The
// function measured costs exactly v adds plus a constant, or varies from
// call to call with a known mean.

#include <gtest/gtest.h>
#include <stdint.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/support/busy_cases.h"
#include "tests/support/jump_adds.h"
#include "tests/support/varying_cost.h"
#include "tests/support/warnings.h"
#include "zem/nanobenchmark.h"

namespace {

constexpr double kInstructionsPerTick = 16.0;

struct Timed {
  std::vector<zem::Result> results;
  double seconds;
};

Timed MeasureWith(zem::BenchFunc func, const std::vector<size_t>& inputs,
                  const zem::Params& params = zem::Params()) {
  Timed run;
  run.results.resize(inputs.size());
  const double start = zem_test::GuestSeconds();
  const size_t n = zem::MeasureShort(func, nullptr, inputs.data(),
                                     inputs.size(), run.results.data(), params);
  run.seconds = zem_test::GuestSeconds() - start;
  run.results.resize(n);
  return run;
}

Timed MeasureAdds(const std::vector<size_t>& inputs,
                  const zem::Params& params = zem::Params()) {
  return MeasureWith(&zem_test::JumpAdds, inputs, params);
}

// Whether the instructions of record `r` lie within max(1 instruction, 2%)
// of `truth`, or within three of its own relative errors of it.
bool Honest(const zem::Result& r, double truth) {
  const double figure = r.ticks_per_call * kInstructionsPerTick;
  const double off = std::abs(figure - truth);
  return off <= std::max(1.0, 0.02 * truth) ||
         off <= 3.0 * r.worst_rel_mad * figure;
}

// Instructions of a record beyond its adds.
double Constant(const zem::Result& r) {
  return r.ticks_per_call * kInstructionsPerTick -
         static_cast<double>(r.input_value);
}

// Allowed distance of a default record of v adds from the truth v + 5.
double Tolerance(double v) {
  return std::max(0.5, 0.01 * (v + zem_test::kJumpAddsConstant));
}

class MeasureShortVmTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The clock's calibration on the process's first use is not the
    // benchmark's time.
    const Timed warm = MeasureAdds({64});
    ASSERT_EQ(warm.results.size(), 1u);
    line_ = Constant(warm.results[0]);
    // What a figure includes: the call instruction, the function's own
    // instructions and its return, v + 5 for v adds (before, 4 more).
    EXPECT_NEAR(line_, zem_test::kJumpAddsConstant, 0.5);
  }
  // The constant of v = 64 alone.
  static double line_;

 private:
  zem_test::WarningRecorder recorder_;

 protected:
  void TearDown() override { EXPECT_TRUE(zem_test::warnings.empty()); }
};
double MeasureShortVmTest::line_ = 0.0;

// d values of v over 64..1024: every record within max(0.5 instruction, 1%)
// of the truth v + 5 at every d, an honest worst_rel_mad and guest time about
// linear in d: 0.2 s for 16 inputs, 3.2 s for 256.
TEST_F(MeasureShortVmTest, SweepsAreExactAndLinearInTime) {
  const struct {
    size_t d;
    double max_seconds;
  } cases[] = {{4, 0.2}, {16, 0.2}, {64, 0.8}, {256, 3.2}};
  for (const auto& c : cases) {
    const std::vector<size_t> inputs = zem_test::SweepInputs(c.d);
    const Timed run = MeasureAdds(inputs);
    ASSERT_EQ(run.results.size(), c.d);
    for (size_t i = 0; i < c.d; ++i) {
      const zem::Result& r = run.results[i];
      EXPECT_EQ(r.input_value, inputs[i]);
      EXPECT_NEAR(Constant(r), zem_test::kJumpAddsConstant,
                  Tolerance(static_cast<double>(r.input_value)))
          << "d " << c.d << ", v " << r.input_value;
      EXPECT_LE(r.worst_rel_mad, 0.01f) << "d " << c.d;
    }
    EXPECT_LE(run.seconds, c.max_seconds) << "d " << c.d;
    printf("d %3zu: %.3f s of guest time, constant %.2f\n", c.d, run.seconds,
           line_);
  }
}

// One input, functions of 1 to 4096 adds (and the constant): every one of 20
// calls takes at most 50 ms of guest time and gives the truth's figure.
TEST_F(MeasureShortVmTest, OneInputIsQuickAtAnyLength) {
  for (const size_t v : {size_t{1}, size_t{4}, size_t{64}, size_t{1024},
                         zem_test::kMaxJumpAdds}) {
    double longest = 0.0;
    for (int call = 0; call < 20; ++call) {
      const Timed run = MeasureAdds({v});
      ASSERT_EQ(run.results.size(), 1u) << v;
      EXPECT_NEAR(Constant(run.results[0]), zem_test::kJumpAddsConstant,
                  Tolerance(static_cast<double>(v)))
          << v;
      longest = std::max(longest, run.seconds);
    }
    EXPECT_LE(longest, 0.05) << v;
  }
}

// Small max_skip, where one timed window's difference is a few ticks that
// the clock rounds in steps of two: every record within max(1 instruction,
// 2%) of the truth or within three times its own error, and no warning.
// Before, 16 and 64 adds read 19% low or 24% high with errors of 0.01%.
TEST_F(MeasureShortVmTest, SmallMaxSkipIsHonest) {
  for (const size_t v : {size_t{1}, size_t{16}, size_t{64}, size_t{1024}}) {
    printf("%4zu adds:", v);
    for (const size_t max_skip : {1, 2, 4, 8, 16, 64}) {
      zem::Params p;
      p.max_skip = max_skip;
      const Timed run = MeasureAdds({v}, p);
      ASSERT_EQ(run.results.size(), 1u) << v << " " << max_skip;
      const zem::Result& r = run.results[0];
      const double truth = static_cast<double>(v) + zem_test::kJumpAddsConstant;
      EXPECT_TRUE(Honest(r, truth))
          << v << " adds, max_skip " << max_skip << ": "
          << r.ticks_per_call * kInstructionsPerTick << " (error "
          << r.worst_rel_mad * 100.0 << "%), truth " << truth;
      printf(" %7.2f (%.2f%%)", r.ticks_per_call * kInstructionsPerTick - v,
             r.worst_rel_mad * 100.0);
    }
    printf("\n");
  }
}

// A function whose every 50th call is 1000 times as slow: its figure is the
// mean over calls, within three of its errors, or no figure and a warning;
// the cheapest has a figure within 10%. Then three inputs of a function
// whose every input's every 50th call is 50 times as slow, with ten times
// the default batch_seconds. Before, the figure of 8 read 11% off the mean
// with an error of 0.000%, and the three inputs read above even their
// means.
TEST_F(MeasureShortVmTest, VaryingCostGivesTheMeanOverCalls) {
  for (const size_t n : {size_t{8}, size_t{64}, size_t{512}}) {
    const double truth =
        zem_test::MeanCallInstructions(&zem_test::EveryFiftiethSlow, n);
    const Timed run = MeasureWith(&zem_test::EveryFiftiethSlow, {n});
    if (run.results.empty()) {
      std::string why;
      EXPECT_TRUE(zem_test::TakeOneNotResolved(&why)) << n << ": " << why;
      EXPECT_NE(n, 8u);
      printf("n %3zu: mean %8.1f, no figure: %s", n, truth, why.c_str());
      continue;
    }
    const zem::Result& r = run.results[0];
    const double figure = r.ticks_per_call * kInstructionsPerTick;
    printf("n %3zu: mean %8.1f, figure %8.1f (error %.2f%%), %.3f s\n", n,
           truth, figure, r.worst_rel_mad * 100.0, run.seconds);
    EXPECT_TRUE(Honest(r, truth)) << n;
    if (n == 8) {
      EXPECT_NEAR(figure, truth, 0.1 * truth);
    }
  }
  const std::vector<double> truths = zem_test::MeansOverCalls(
      &zem_test::EachInputsFiftiethSlow, zem_test::kThreeInputs);
  const Timed run =
      MeasureWith(&zem_test::EachInputsFiftiethSlow, zem_test::kThreeInputs,
                  zem_test::LongerParams());
  ASSERT_EQ(run.results.size(), truths.size());
  for (size_t i = 0; i < truths.size(); ++i) {
    const zem::Result& r = run.results[i];
    printf("of three, n %3zu: mean %7.1f, figure %7.1f (error %.2f%%)\n",
           r.input_value, truths[i], r.ticks_per_call * kInstructionsPerTick,
           r.worst_rel_mad * 100.0);
    EXPECT_TRUE(Honest(r, truths[i])) << r.input_value;
  }
}

// A short input in one call beside inputs a thousand times as long keeps
// the precision it has alone: a portable CRC-32 of 16 bytes (155
// instructions) beside seven inputs of 64 KiB, within max(0.5 instruction,
// 1%) of its mean over calls, as alone. Before, it was not resolved (a
// real code base's read 65.3 ns with an error of 29%, 105.0 alone).
TEST_F(MeasureShortVmTest, AShortInputBesideFarLongerOnes) {
  zem_test::InitCrc();
  const double truth =
      zem_test::MeanCallNanoseconds(&zem_test::Crc32, 16, 4000);
  std::vector<size_t> inputs(8, zem_test::kCrcBytes);
  inputs[3] = 16;
  for (const std::vector<size_t>& measured :
       {std::vector<size_t>{16}, inputs}) {
    const Timed run = MeasureWith(&zem_test::Crc32, measured);
    ASSERT_EQ(run.results.size(), measured.size() == 1 ? 1u : 2u);
    const double figure = run.results[0].ticks_per_call * kInstructionsPerTick;
    printf("16 bytes with %zu inputs: truth %.1f, figure %.2f (error %.2f%%)\n",
           measured.size(), truth, figure,
           run.results[0].worst_rel_mad * 100.0);
    EXPECT_NEAR(figure, truth, std::max(0.5, 0.01 * truth)) << measured.size();
  }
}

}  // namespace
