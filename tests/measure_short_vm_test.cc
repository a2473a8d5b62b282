// MeasureShort on the exact clock: run in the test virtual machine under
// -icount shift=0, where one instruction takes 1 ns of virtual time (16 per
// counter tick) and the machine's monotonic clock is virtual time, so both
// the figures and the time they take are exact instruction counts. The
// function measured costs exactly v adds plus a constant.

#include <gtest/gtest.h>
#include <stdint.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/support/jump_adds.h"
#include "tests/support/warnings.h"
#include "zem/nanobenchmark.h"

namespace {

constexpr double kInstructionsPerTick = 16.0;

struct Timed {
  std::vector<zem::Result> results;
  double seconds;
};

Timed MeasureAdds(const std::vector<size_t>& inputs) {
  Timed run;
  run.results.resize(inputs.size());
  const double start = zem_test::GuestSeconds();
  const size_t n =
      zem::MeasureShort(&zem_test::JumpAdds, nullptr, inputs.data(),
                        inputs.size(), run.results.data(), zem::Params());
  run.seconds = zem_test::GuestSeconds() - start;
  run.results.resize(n);
  return run;
}

// Instructions of a record beyond its adds.
double Constant(const zem::Result& r) {
  return r.ticks_per_call * kInstructionsPerTick -
         static_cast<double>(r.input_value);
}

// Allowed distance of a record of v from the line v + c.
double Tolerance(double v, double c) { return std::max(2.0, 0.01 * (v + c)); }

class MeasureShortVmTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The clock's calibration on the process's first use is not the
    // benchmark's time.
    const Timed warm = MeasureAdds({64});
    ASSERT_EQ(warm.results.size(), 1u);
    line_ = Constant(warm.results[0]);
  }
  // The constant of v = 64 alone.
  static double line_;

 private:
  zem_test::WarningRecorder recorder_;

 protected:
  void TearDown() override { EXPECT_TRUE(zem_test::warnings.empty()); }
};
double MeasureShortVmTest::line_ = 0.0;

// d values of v over 64..1024: every record on the line v + c within
// max(2 instructions, 1%), the same c for every d, an honest worst_rel_mad
// and guest time about linear in d: 0.2 s for 16 inputs, 3.2 s for 256.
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
      EXPECT_NEAR(Constant(r), line_,
                  Tolerance(static_cast<double>(r.input_value), line_))
          << "d " << c.d << ", v " << r.input_value;
      EXPECT_LE(r.worst_rel_mad, 0.01f) << "d " << c.d;
    }
    EXPECT_LE(run.seconds, c.max_seconds) << "d " << c.d;
    printf("d %3zu: %.3f s of guest time, constant %.2f\n", c.d, run.seconds,
           line_);
  }
}

// One input, functions of 1 to 4096 adds (and the constant): every one of 20
// calls takes at most 50 ms of guest time and gives the line's figure.
TEST_F(MeasureShortVmTest, OneInputIsQuickAtAnyLength) {
  for (const size_t v : {size_t{1}, size_t{4}, size_t{64}, size_t{1024},
                         zem_test::kMaxJumpAdds}) {
    double longest = 0.0;
    for (int call = 0; call < 20; ++call) {
      const Timed run = MeasureAdds({v});
      ASSERT_EQ(run.results.size(), 1u) << v;
      EXPECT_NEAR(Constant(run.results[0]), line_,
                  Tolerance(static_cast<double>(v), line_))
          << v;
      longest = std::max(longest, run.seconds);
    }
    EXPECT_LE(longest, 0.05) << v;
  }
}

}  // namespace
