// Measure on the exact clock: run in the test virtual machine under -icount
// shift=0, where one instruction takes 1 ns of virtual time (16 per counter
// tick), so a record of a function of known instructions has a known truth.
// The function measured costs v adds and 5 instructions more per call (the
// call, adr, sub, br, ret).

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/jump_adds.h"
#include "tests/support/warnings.h"
#include "zem/nanobenchmark.h"

namespace {

constexpr double kInstructionsPerTick = 16.0;

// Whether `line` is a sampling line: converged, or at its batch limit with
// the given goal ("0.00" for the overheads).
bool IsSamplingLine(const std::string& line, const char* goal) {
  int n, estimate, abs_mad, end = 0;
  double rel_mad;
  if (sscanf(line.c_str(), "%d samples => %d (abs_mad=%d, rel_mad=%lf%%)%n", &n,
             &estimate, &abs_mad, &rel_mad, &end) == 4 &&
      line[end] == '\0') {
    return true;
  }
  const std::string exceeds =
      std::string("% still exceeds ") + goal + "% after ";
  return line.rfind("WARNING: rel_mad=", 0) == 0 &&
         line.find(exceeds) != std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// d distinct inputs of v adds over 64..1024: every record within
// max(0.5 instruction, 1%) of the truth v + 5, with the progress lines in
// their order (one sampling line per value, the resolution line, the two
// overheads' with goal 0.00%, the list line, the replicated list's total and
// one total per value). Before, at 64 inputs 19 records read 9 to 16
// instructions too many: each list's pass spans three or four of the
// kernel's timer interrupts, about equally often, and the full and the
// reduced list's modes could count a different number of them.
TEST(MeasureVmTest, ManyInputsAreExact) {
  for (const size_t d : {size_t{16}, size_t{64}}) {
    const std::vector<size_t> inputs = zem_test::SweepInputs(d);
    std::vector<zem::Result> results(d);
    zem::Params p;
    p.print_progress = true;
    zem_test::WarningRecorder recorder;
    const double start = zem_test::GuestSeconds();
    testing::internal::CaptureStdout();
    const size_t n = zem::Measure(&zem_test::JumpAdds, nullptr, inputs.data(),
                                  d, results.data(), p);
    const std::vector<std::string> lines =
        Lines(testing::internal::GetCapturedStdout());
    const double seconds = zem_test::GuestSeconds() - start;
    ASSERT_EQ(n, d);
    EXPECT_TRUE(zem_test::warnings.empty());
    double worst = 0.0;
    for (size_t i = 0; i < d; ++i) {
      const zem::Result& r = results[i];
      ASSERT_EQ(r.input_value, inputs[i]);
      const double truth = static_cast<double>(r.input_value) + 5.0;
      const double off = r.ticks_per_call * kInstructionsPerTick - truth;
      EXPECT_LE(std::abs(off), std::max(0.5, 0.01 * truth))
          << "d " << d << ", v " << r.input_value;
      if (std::abs(off) > std::abs(worst)) worst = off;
      if (i > 0) {
        EXPECT_GE(r.worst_rel_mad, results[i - 1].worst_rel_mad);
      }
    }
    printf("d %2zu: worst %+.2f instructions, worst_rel_mad %.3f%%, %.1f s\n",
           d, worst, results[d - 1].worst_rel_mad * 100.0, seconds);

    ASSERT_EQ(lines.size(), 2 * d + 5);
    for (size_t i = 0; i < d; ++i)
      EXPECT_TRUE(IsSamplingLine(lines[i], "1.00"));
    EXPECT_EQ(lines[d].rfind("res=", 0), 0u) << lines[d];
    EXPECT_TRUE(IsSamplingLine(lines[d + 1], "0.00")) << lines[d + 1];
    EXPECT_TRUE(IsSamplingLine(lines[d + 2], "0.00")) << lines[d + 2];
    EXPECT_EQ(lines[d + 3].rfind("#inputs=", 0), 0u) << lines[d + 3];
    for (size_t i = d + 4; i < lines.size(); ++i) {
      EXPECT_TRUE(IsSamplingLine(lines[i], "1.00")) << lines[i];
    }
  }
}

// max_skip 0 on the real clock: no record and no warning.
TEST(MeasureVmTest, MaxSkipZeroReturnsQuietly) {
  const size_t inputs[] = {64, 128};
  zem::Result results[2];
  zem::Params p;
  p.max_skip = 0;
  zem_test::WarningRecorder recorder;
  EXPECT_EQ(zem::Measure(&zem_test::JumpAdds, nullptr, inputs, 2, results, p),
            0u);
  EXPECT_TRUE(zem_test::warnings.empty());
}

}  // namespace
