// The counters on a real kernel: runs as the payload of the test virtual
// machine (tools/vm/run.sh), a Debian arm64 cloud kernel on an emulated
// "max" processor whose instruction counter counts exactly. There the
// kernel offers the instruction counter and the software events; the other
// hardware events are unknown to its PMU driver.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/warnings.h"
#include "zem/error_report.h"
#include "zem/perf_counters.h"

namespace {

using zem::platform::PerfCounters;
using zem::platform::internal::CounterName;

constexpr PerfCounters::Counter kAll[] = {
    PerfCounters::ref_cycles,   PerfCounters::instructions,
    PerfCounters::branches,     PerfCounters::branch_mispredicts,
    PerfCounters::bus_cycles,   PerfCounters::cache_refs,
    PerfCounters::cache_misses, PerfCounters::l3_load,
    PerfCounters::l3_store,     PerfCounters::page_fault,
    PerfCounters::migration};

using zem_test::warnings;

// Exactly 2 * n + 1 instructions (n >= 1): the count, then n times
// subtract-and-branch.
void Spin(uint64_t n) {
  asm volatile(
      "mov x9, %0\n"
      "1:\n"
      "subs x9, x9, #1\n"
      "b.ne 1b\n"
      :
      : "r"(n)
      : "x9", "cc");
}

class PerfVmTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    {
      const zem_test::WarningRecorder recorder;
      init_result = PerfCounters::Init();
    }
    for (const std::string& w : warnings) printf("warning: %s\n", w.c_str());
  }
  static bool init_result;
};
bool PerfVmTest::init_result = false;

TEST_F(PerfVmTest, OpensInstructionsAndSoftwareEvents) {
  ASSERT_TRUE(init_result);
  const PerfCounters snapshot;
  std::string opened;
  for (const PerfCounters::Counter c : kAll) {
    if (snapshot.IsValid(c)) {
      opened += std::string(" ") + CounterName(c) + "@" +
                std::to_string(PerfCounters::IndexForCounter(c));
    }
  }
  printf("opened:%s\n", opened.c_str());
  EXPECT_EQ(opened, " instructions@0 page_fault@1 migration@2");

  std::vector<std::string> expected;
  for (const char* name :
       {"ref_cycles", "l3_load", "l3_store", "branches", "branch_mispredicts",
        "bus_cycles", "cache_refs", "cache_misses"}) {
    expected.push_back(std::string("perf_event_open -1 errno 2 for counter ") +
                       name + ".");
  }
  EXPECT_EQ(warnings, expected);

  // Init leaves them disabled at zero.
  EXPECT_GE(snapshot.MaxScale(), 1.0);
  for (const PerfCounters::Counter c : kAll) {
    EXPECT_EQ(snapshot.Get(c), 0.0) << CounterName(c);
  }
}

TEST_F(PerfVmTest, InstructionCountOfAKnownLoop) {
  ASSERT_TRUE(PerfCounters::Init());
  struct Case {
    uint64_t n;
  } cases[] = {{1000000}, {5000000}, {20000000}};
  for (const Case& c : cases) {
    PerfCounters::StopAllAndReset();
    ASSERT_TRUE(PerfCounters::StartAll());
    Spin(c.n);
    const PerfCounters snapshot;
    PerfCounters::StopAllAndReset();
    ASSERT_TRUE(snapshot.IsValid(PerfCounters::instructions));
    const double expected = 2.0 * static_cast<double>(c.n) + 1.0;
    const double measured = snapshot.Get(PerfCounters::instructions);
    printf(
        "instructions: measured %.0f, expected %.0f (loop of %llu), "
        "difference %+.0f, scale %.3f\n",
        measured, expected, static_cast<unsigned long long>(c.n),
        measured - expected, snapshot.MaxScale());
    EXPECT_NEAR(measured, expected, expected * 0.01);
    // Counting starts with StartAll: nothing before the loop is included
    // beyond the few instructions of the calls themselves.
    EXPECT_GE(measured, expected);
  }
}

TEST_F(PerfVmTest, CountingAddsUpAcrossStarts) {
  ASSERT_TRUE(PerfCounters::Init());
  PerfCounters::StopAllAndReset();
  ASSERT_TRUE(PerfCounters::StartAll());
  Spin(1000000);
  PerfCounters::StopAllAndReset();  // discards the first run
  ASSERT_TRUE(PerfCounters::StartAll());
  Spin(1000000);
  ASSERT_TRUE(PerfCounters::StartAll());
  Spin(1000000);
  const PerfCounters snapshot;
  PerfCounters::StopAllAndReset();
  const double measured = snapshot.Get(PerfCounters::instructions);
  printf("instructions over two starts: measured %.0f, expected %.0f\n",
         measured, 2 * 2000001.0);
  EXPECT_NEAR(measured, 2 * 2000001.0, 2 * 2000001.0 * 0.01);
}

TEST_F(PerfVmTest, FreshPagesFault) {
  ASSERT_TRUE(PerfCounters::Init());
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  constexpr size_t kPages = 64;
  char* memory =
      static_cast<char*>(mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(memory, MAP_FAILED);
  PerfCounters::StopAllAndReset();
  ASSERT_TRUE(PerfCounters::StartAll());
  for (size_t i = 0; i < kPages; ++i) {
    *static_cast<volatile char*>(memory + i * page) = 1;
  }
  const PerfCounters snapshot;
  PerfCounters::StopAllAndReset();
  munmap(memory, kPages * page);
  const double faults = snapshot.Get(PerfCounters::page_fault);
  printf("page faults touching %zu fresh pages: %.0f\n", kPages, faults);
  EXPECT_GE(faults, static_cast<double>(kPages));
  EXPECT_LT(faults, static_cast<double>(2 * kPages));
}

TEST_F(PerfVmTest, StopAllAndResetBringsEveryValueToZero) {
  ASSERT_TRUE(PerfCounters::Init());
  ASSERT_TRUE(PerfCounters::StartAll());
  Spin(100000);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* memory =
      static_cast<char*>(mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(memory, MAP_FAILED);
  for (size_t i = 0; i < 4; ++i) memory[i * page] = 1;
  const PerfCounters running;
  EXPECT_GT(running.Get(PerfCounters::instructions), 200000.0);
  EXPECT_GE(running.Get(PerfCounters::page_fault), 4.0);

  PerfCounters::StopAllAndReset();
  const PerfCounters stopped;
  Spin(100000);  // not counted: the counters stand still until StartAll
  for (size_t i = 0; i < 4; ++i) memory[i * page] = 2;
  const PerfCounters later;
  munmap(memory, 4 * page);
  for (const PerfCounters* snapshot : {&stopped, &later}) {
    EXPECT_EQ(snapshot->ValidBits(), running.ValidBits());
    for (const PerfCounters::Counter c : kAll) {
      EXPECT_EQ(snapshot->Get(c), 0.0) << CounterName(c);
    }
  }
  printf("after StopAllAndReset: every value 0\n");
}

}  // namespace
