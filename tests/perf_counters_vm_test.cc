// The counters on a real kernel: runs as the payload of the test virtual
// machine (tools/vm/run.sh), a Debian arm64 cloud kernel on an emulated
// "max" processor whose instruction counter counts exactly. There the
// kernel offers the instruction counter and the software events; the other
// hardware events are unknown to its PMU driver.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/counters.h"
#include "tests/support/warnings.h"
#include "zem/error_report.h"
#include "zem/internal/perf_counters.h"
#include "zem/perf_counters.h"

namespace {

using zem::platform::PerfCounters;
using zem::platform::internal::CounterName;
using zem::platform::internal::GetPerfEventSet;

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

TEST_F(PerfVmTest, DescriptorsAreCloseOnExec) {
  ASSERT_TRUE(PerfCounters::Init());
  const std::vector<int32_t>& fds = GetPerfEventSet().fds_;
  ASSERT_FALSE(fds.empty());
  for (const int32_t fd : fds) {
    const int flags = fcntl(fd, F_GETFD);
    ASSERT_NE(flags, -1) << fd;
    EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
}

// Touches `pages` fresh pages: one page fault each.
void TouchFreshPages(size_t pages) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* memory =
      static_cast<char*>(mmap(nullptr, pages * page, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(memory, MAP_FAILED);
  for (size_t i = 0; i < pages; ++i) {
    *static_cast<volatile char*>(memory + i * page) = 1;
  }
  munmap(memory, pages * page);
}

// The kernel's enable and disable requests act on the calling thread's own
// events: from another thread they must be refused loudly, not do nothing.
// Counted by page faults, a software event that every kernel and emulator
// offers (the machine may run without instruction counting).
TEST_F(PerfVmTest, OnlyTheOpeningThreadStartsAndStops) {
  ASSERT_TRUE(PerfCounters::Init());
  PerfCounters::StopAllAndReset();
  const zem_test::WarningRecorder recorder;
  bool started = true;
  std::thread([&started] { started = PerfCounters::StartAll(); }).join();
  EXPECT_FALSE(started);
  TouchFreshPages(16);
  const PerfCounters not_started;
  ASSERT_TRUE(not_started.IsValid(PerfCounters::page_fault));
  EXPECT_EQ(not_started.Get(PerfCounters::page_fault), 0.0);

  ASSERT_TRUE(PerfCounters::StartAll());
  TouchFreshPages(16);
  std::thread([] { PerfCounters::StopAllAndReset(); }).join();
  TouchFreshPages(16);
  const PerfCounters still_counting;
  PerfCounters::StopAllAndReset();
  const double faults = still_counting.Get(PerfCounters::page_fault);
  printf(
      "page faults over 2 x 16 fresh pages with a stop request between them "
      "from another thread: %.0f\n",
      faults);
  EXPECT_GE(faults, 32.0);
  EXPECT_EQ(warnings, zem_test::kOtherThreadWarnings);
}

// A forked child holds the parent's descriptors, but its requests are
// refused like another thread's: its reset must not zero the counts the
// parent goes on to read.
TEST_F(PerfVmTest, ForkedChildLeavesTheParentsCounts) {
  ASSERT_TRUE(PerfCounters::Init());
  PerfCounters::StopAllAndReset();
  ASSERT_TRUE(PerfCounters::StartAll());
  TouchFreshPages(16);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const zem_test::WarningRecorder recorder;
    const bool started = PerfCounters::StartAll();
    PerfCounters::StopAllAndReset();
    _exit(!started && warnings == zem_test::kOtherThreadWarnings ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const PerfCounters parent;
  PerfCounters::StopAllAndReset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const double faults = parent.Get(PerfCounters::page_fault);
  printf("page faults over 16 fresh pages, then a forked child's stop: %.0f\n",
         faults);
  EXPECT_GE(faults, 16.0);
}

// Instruction counters of the test's own, each its own group and enabled
// with the thread's others, so that the kernel must share the hardware
// counters among more events than it has and multiplex them.
class CompetingCounters {
 public:
  explicit CompetingCounters(int n) {
    perf_event_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof(attr);
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    for (int i = 0; i < n; ++i) {
      const int fd = static_cast<int>(syscall(__NR_perf_event_open, &attr, 0,
                                              -1, -1, PERF_FLAG_FD_CLOEXEC));
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  ~CompetingCounters() {
    for (const int fd : fds_) close(fd);
  }
  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// A snapshot after StopAllAndReset scales by that interval's own times: an
// earlier interval that ran the whole time must not dilute the scale of one
// that ran half of it.
TEST_F(PerfVmTest, ScalingAfterResetUsesThatIntervalsTimes) {
  ASSERT_TRUE(PerfCounters::Init());
  constexpr uint64_t kLoop = 25000000;
  const double expected = 2.0 * kLoop + 1.0;
  PerfCounters::StopAllAndReset();
  ASSERT_TRUE(PerfCounters::StartAll());
  Spin(kLoop);  // alone on the hardware
  const PerfCounters alone;
  PerfCounters::StopAllAndReset();
  EXPECT_EQ(alone.MaxScale(), 1.0);

  const CompetingCounters competitors(11);
  ASSERT_EQ(competitors.size(), 11u);
  ASSERT_TRUE(PerfCounters::StartAll());
  Spin(kLoop);
  const PerfCounters shared;
  PerfCounters::StopAllAndReset();
  const double measured = shared.Get(PerfCounters::instructions);
  printf(
      "instructions sharing the hardware with %zu others: measured %.0f, "
      "expected %.0f, scale %.3f\n",
      competitors.size(), measured, expected, shared.MaxScale());
  EXPECT_GT(shared.MaxScale(), 1.5);  // multiplexed indeed
  EXPECT_NEAR(measured, expected, expected * 0.05);
}

// Snapshots on several threads while the opening thread counts, stops and
// starts again: every one holds the open counters (no group looks as if it
// never ran, whatever the interleaving with the reset).
TEST_F(PerfVmTest, SnapshotsFromSeveralThreads) {
  ASSERT_TRUE(PerfCounters::Init());
  const uint64_t opened = PerfCounters().ValidBits();
  ASSERT_NE(opened, 0u);
  constexpr int kSnapshots = 200;
  std::atomic<int> readers_left{2};
  std::atomic<int> faulty{0};
  const auto reader = [&] {
    for (int i = 0; i < kSnapshots; ++i) {
      const PerfCounters snapshot;
      if (snapshot.ValidBits() != opened || snapshot.MaxScale() < 1.0) {
        faulty.fetch_add(1);
      }
    }
    readers_left.fetch_sub(1);
  };
  std::thread first(reader);
  std::thread second(reader);
  int rounds = 0;
  while (readers_left.load() != 0) {
    ASSERT_TRUE(PerfCounters::StartAll());
    Spin(20000);
    PerfCounters::StopAllAndReset();
    ++rounds;
    std::this_thread::yield();
  }
  first.join();
  second.join();
  printf(
      "%d snapshots on two threads during %d rounds of counting: %d "
      "faulty\n",
      2 * kSnapshots, rounds, faulty.load());
  EXPECT_EQ(faulty.load(), 0);
}

}  // namespace
