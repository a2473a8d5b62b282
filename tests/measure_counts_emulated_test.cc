// MeasureShortCounts through the real kernel calls under user-mode
// emulation, where perf_event_open answers ENOSYS: MeasureShort's records,
// no count valid, and one warning for all the calls of the process. The
// clock follows the host here, so a failed measurement is retried (and its
// warning forgotten).

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/loop_2000.h"
#include "tests/support/retry.h"
#include "tests/support/warnings.h"
#include "zem/nanobenchmark.h"

namespace {

TEST(MeasureCountsEmulated, TickRecordsWithoutCountsAndOneWarning) {
  const zem_test::WarningRecorder recorder;
  const std::vector<size_t> inputs = {3, 1, 2, 1};
  std::vector<zem::Result> plain(inputs.size());
  size_t num_plain = 0;
  zem_test::RetryMeasurement([&] {
    num_plain = zem::MeasureShort(&zem_test::Loop2000, nullptr, inputs.data(),
                                  inputs.size(), plain.data(), zem::Params());
    if (num_plain == 0) zem_test::ForgetFailedMeasurements();
    return num_plain != 0;
  });
  ASSERT_EQ(num_plain, 3u);
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    std::vector<zem::CountedResult> counted(inputs.size());
    size_t n = 0;
    zem_test::RetryMeasurement([&] {
      n = zem::MeasureShortCounts(&zem_test::Loop2000, nullptr, inputs.data(),
                                  inputs.size(), counted.data(), zem::Params());
      if (n == 0) zem_test::ForgetFailedMeasurements();
      return n != 0;
    });
    ASSERT_EQ(n, num_plain);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(counted[i].ticks.input_value, plain[i].input_value);
      EXPECT_GT(counted[i].ticks.ticks_per_call, 0.0f);
      EXPECT_EQ(counted[i].counts.valid_bits, 0u);
      for (size_t e = 0; e < zem::kNumCallEvents; ++e) {
        EXPECT_EQ(counted[i].counts.per_call[e], 0.0f);
        EXPECT_EQ(counted[i].counts.scale[e], 0.0f);
      }
    }
  }
  EXPECT_EQ(zem_test::warnings,
            std::vector<std::string>{
                "MeasureShortCounts: no performance event opened (errno " +
                std::to_string(ENOSYS) + "); the counts are absent."});
}

}  // namespace
