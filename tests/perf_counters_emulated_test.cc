// The counters through the real kernel calls under user-mode emulation, where
// perf_event_open answers ENOSYS: every counter is refused with a warning,
// the application gets the neutral answers, and nothing ends the process.

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/warnings.h"
#include "zem/error_report.h"
#include "zem/perf_counters.h"

namespace {

using zem::platform::PerfCounters;

using zem_test::warnings;

std::vector<std::string> ExpectedWarnings() {
  struct stat status;
  if (stat("/proc/sys/kernel/perf_event_paranoid", &status) != 0) {
    return {
        "This Linux does not support perf counters. The program willcontinue, "
        "but counters will return zero."};
  }
  std::vector<std::string> expected;
  for (const char* name :
       {"ref_cycles", "instructions", "page_fault", "l3_load", "l3_store",
        "branches", "branch_mispredicts", "bus_cycles", "migration",
        "cache_refs", "cache_misses"}) {
    expected.push_back("perf_event_open -1 errno " + std::to_string(ENOSYS) +
                       " for counter " + name + ".");
  }
  expected.push_back("No valid counters found.");
  return expected;
}

TEST(PerfCountersEmulated, EverythingRefusedAndNeutral) {
  const zem_test::WarningRecorder recorder;
  const std::vector<std::string> expected = ExpectedWarnings();
  for (int round = 0; round < 2; ++round) {  // nothing open: tried again
    SCOPED_TRACE(round);
    warnings.clear();
    EXPECT_EQ(PerfCounters::Init(), expected.size() != 1);
    EXPECT_EQ(warnings, expected);
  }

  EXPECT_FALSE(PerfCounters::StartAll());
  PerfCounters::StopAllAndReset();  // refused by the emulator, and survived

  const PerfCounters snapshot;
  const unsigned char zero[sizeof(PerfCounters)] = {};
  EXPECT_EQ(memcmp(&snapshot, zero, sizeof(zero)), 0);
  EXPECT_EQ(snapshot.ValidBits(), 0u);
  EXPECT_EQ(snapshot.MaxScale(), 0.0);
  for (uint32_t c = PerfCounters::ref_cycles; c <= PerfCounters::migration;
       ++c) {
    const auto counter = static_cast<PerfCounters::Counter>(c);
    EXPECT_FALSE(snapshot.IsValid(counter));
    EXPECT_EQ(snapshot.Get(counter), 0.0);
    EXPECT_EQ(PerfCounters::IndexForCounter(counter), 0u);
  }
}

// The default warning lines reach standard error.
TEST(PerfCountersEmulated, WarningsOnStandardError) {
  testing::internal::CaptureStderr();
  PerfCounters::Init();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::vector<std::string> expected = ExpectedWarnings();
  EXPECT_NE(err.find("perf_counters.cc:"), std::string::npos) << err;
  EXPECT_NE(err.find(": " + expected.back() + "\n"), std::string::npos) << err;
}

}  // namespace
