// MeasureShort through the shared object on the counter itself, where a call
// is far shorter than the counter's step: the batches give the figure, and
// nothing warns. The clock may follow a busy host here, so a failed
// measurement is retried (its warning forgotten); only the absence of other
// warnings and a plausible figure are checked.

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/retry.h"
#include "tests/support/warnings.h"
#include "zem/nanobenchmark.h"

namespace {

// Four dependent adds, whatever the input.
size_t AddFour(const void*, size_t input) {
  asm volatile(".rept 4\n\tadd %0, %0, #1\n\t.endr" : "+r"(input));
  return input;
}

TEST(MeasureShortCounterTest, ShortCallsGiveAFigureWithoutWarnings) {
  const struct {
    const char* name;
    zem::BenchFunc func;
    std::vector<size_t> inputs;
  } cases[] = {
      {"4 adds, one input", &AddFour, {0}},
      {"4 adds, three inputs", &AddFour, {3, 1, 2, 1}},
  };
  for (const auto& c : cases) {
    zem_test::WarningRecorder recorder;
    zem::Result results[4];
    size_t n = 0;
    zem_test::RetryMeasurement([&] {
      n = zem::MeasureShort(c.func, nullptr, c.inputs.data(), c.inputs.size(),
                            results, zem::Params());
      if (n == 0) zem_test::ForgetFailedMeasurements();
      return n != 0;
    });
    ASSERT_EQ(n, c.inputs.size() == 1 ? 1u : 3u) << c.name;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_GT(results[i].ticks_per_call, 0.0f) << c.name;
    }
    EXPECT_EQ(zem_test::warnings, std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
