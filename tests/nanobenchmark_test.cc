// The exported benchmark entry points through the shared object, on the
// counter itself. Emulated and shared machines are noisy: these tests check
// behaviour and ordering, never tight figures.

#include "zem/nanobenchmark.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(NanobenchmarkTest, Unpredictable1IsOne) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zem::Unpredictable1(), 1);
}

// A loop of `input` dependent steps: its cost grows with the input.
size_t Steps(const void*, size_t input) {
  size_t x = input;
  for (size_t i = 0; i < input; ++i) {
    x = x * 3 + i;
    asm volatile("" : "+r"(x));
  }
  return x;
}

zem::Params TestParams() {
  zem::Params p;
  p.copies_per_skip = 1;
  p.max_batches = 5;
  return p;
}

// Noise on a busy or emulated machine can make a measurement fail, which
// Measure reports by returning 0; a working benchmark succeeds within a few
// attempts. Returns the last attempt's result and its progress output.
size_t MeasureSteps(const std::vector<size_t>& inputs, zem::Result* results,
                    const zem::Params& params, std::string* output) {
  size_t num = 0;
  for (int attempt = 0; attempt < 3 && num == 0; ++attempt) {
    testing::internal::CaptureStdout();
    num = zem::Measure(&Steps, nullptr, inputs.data(), inputs.size(), results,
                       params);
    *output = testing::internal::GetCapturedStdout();
  }
  return num;
}

// Leaving out one value's calls changes the list's total by that value's share
// of it, here a quarter or more.
TEST(NanobenchmarkTest, MeasureOrdersCostsOfRealCalls) {
  zem::Result results[2];
  std::string output;
  ASSERT_EQ(MeasureSteps({6000, 2000}, results, TestParams(), &output), 2u);
  EXPECT_EQ(results[0].input_value, 2000u);
  EXPECT_EQ(results[1].input_value, 6000u);
  EXPECT_GT(results[0].ticks_per_call, 0.0f);
  EXPECT_GT(results[1].ticks_per_call, results[0].ticks_per_call);
  EXPECT_GE(results[0].worst_rel_mad, 0.0f);
  EXPECT_GE(results[1].worst_rel_mad, results[0].worst_rel_mad);
}

// A successful call prints: one sampling line per distinct value, the
// resolution line, two overhead lines, the list line, the replicated list's
// total and one total per distinct value.
TEST(NanobenchmarkTest, MeasurePrintsProgressInOrder) {
  zem::Result results[2];
  zem::Params p = TestParams();
  p.print_progress = true;
  std::string output;
  ASSERT_EQ(MeasureSteps({3000, 6000}, results, p, &output), 2u) << output;

  const std::regex sampling(
      " *[0-9]+ samples => +-?[0-9]+ \\(abs_mad= *-?[0-9]+, rel_mad=.*%\\)|"
      "WARNING: rel_mad=.*% still exceeds .*% after +[0-9]+ samples");
  const std::regex resolution(
      "res=-?[0-9]+ max_skip=1000 min_dur=[0-9]+ num_skip=[0-9]+");
  const std::regex list(
      "#inputs= *[0-9]+, *[0-9]+ overhead= *-?[0-9]+, *-?[0-9]+");
  std::vector<const std::regex*> expected = {&sampling, &sampling, &resolution,
                                             &sampling, &sampling, &list,
                                             &sampling, &sampling, &sampling};
  std::istringstream lines(output);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, expected.size()) << output;
    EXPECT_TRUE(std::regex_match(line, *expected[i])) << i << ": " << line;
    ++i;
  }
  EXPECT_EQ(i, expected.size()) << output;
}

TEST(NanobenchmarkTest, MeasureWithoutInputsWritesNothing) {
  zem::Result result = {7, 1.0f, 1.0f};
  zem::Params p = TestParams();
  p.print_progress = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(zem::Measure(&Steps, nullptr, nullptr, 0, &result, p), 0u);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(
      output, std::regex("res=-?[0-9]+ max_skip=1000 min_dur=-1 num_skip=0\n")))
      << output;
  EXPECT_EQ(result.input_value, 7u);
}

}  // namespace
