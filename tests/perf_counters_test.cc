// Counter set-up, control and reading against a scripted fake kernel: which
// events open where, the calls made, and how group records become values.

#include "zem/perf_counters.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/counters.h"
#include "tests/support/warnings.h"
#include "zem/error_report.h"
#include "zem/internal/perf_counters.h"

namespace {

using zem::platform::PerfCounters;
using namespace zem::platform::internal;  // NOLINT: the internals under test

using Counter = PerfCounters::Counter;

// ---------------------------------------------------------------------------
// The fake kernel.

// How the fake answers perf_event_open for one counter.
enum class Open {
  kOk,
  kFail,           // ENOENT, in a group and alone
  kRefuseInGroup,  // EINVAL as a member, accepted alone
  kFailOnce,       // EBUSY on the first call only
  kNineEintrs,     // EINTR on the first nine calls, then accepted
  kAlwaysEintr,
};

// One scripted answer to a read; an empty script delivers what was asked.
struct ReadStep {
  enum Kind { kBytes, kError, kTooMany } kind;
  size_t bytes;  // kBytes: at most this many
  int error;     // kError: errno (0 with a return of 0)
};

struct OpenCall {
  Counter counter;
  int group_fd;
};

struct FakeKernel {
  bool paranoid_file = true;
  std::map<Counter, Open> open;  // kOk when absent
  int prctl_errno = 0;           // nonzero: prctl fails with it
  int ioctl_errno = 0;
  std::map<int, std::vector<uint64_t>> records;  // group record per leader
  std::deque<ReadStep> reads;

  int next_fd = 100;
  std::map<Counter, int> open_calls;
  std::vector<OpenCall> opens;
  std::vector<std::string> attr_faults;
  std::vector<std::string> calls;  // prctl, ioctl and read, in order
  int stat_calls = 0;
  std::map<int, size_t> offsets;  // per leader: bytes of its record delivered
};
FakeKernel fake;

Counter CounterOf(uint32_t type, uint64_t config) {
  for (const CounterDesc& desc : kCounterCatalogue) {
    if (desc.type == type && desc.config == config) {
      return static_cast<Counter>(desc.counter);
    }
  }
  ADD_FAILURE() << "unknown event " << type << "/" << config;
  return PerfCounters::ref_cycles;
}

uint64_t Word(const unsigned char* bytes, size_t offset) {
  uint64_t word;
  memcpy(&word, bytes + offset, sizeof(word));
  return word;
}

// The record must ask for user-mode counting of the calling thread, read in
// groups with both times, enabled on open, and nothing else; the descriptor
// must be close-on-exec (PERF_FLAG_FD_CLOEXEC, 8).
void CheckAttr(const void* attr, pid_t pid, int cpu, unsigned long flags) {
  const auto* bytes = static_cast<const unsigned char*>(attr);
  uint32_t size;
  memcpy(&size, bytes + 4, sizeof(size));
  std::string fault;
  if (size != 144) fault += " size";
  if (Word(bytes, 16) != 0 || Word(bytes, 24) != 0) fault += " sampling";
  if (Word(bytes, 32) != 11) fault += " read_format";
  if (Word(bytes, 40) != 0x60) fault += " flags";
  for (size_t i = 48; i < 144; ++i) {
    if (bytes[i] != 0) fault += " byte" + std::to_string(i);
  }
  if (pid != 0 || cpu != -1) fault += " arguments";
  if (flags != 8) fault += " flags" + std::to_string(flags);
  if (!fault.empty()) fake.attr_faults.push_back(fault);
}

int FakeOpen(const void* attr, pid_t pid, int cpu, int group_fd,
             unsigned long flags) {
  CheckAttr(attr, pid, cpu, flags);
  uint32_t type;
  uint64_t config;
  memcpy(&type, attr, sizeof(type));
  memcpy(&config, static_cast<const char*>(attr) + 8, sizeof(config));
  const Counter counter = CounterOf(type, config);
  fake.opens.push_back({counter, group_fd});
  const int call = ++fake.open_calls[counter];
  const auto it = fake.open.find(counter);
  const Open how = it == fake.open.end() ? Open::kOk : it->second;
  int error = 0;
  switch (how) {
    case Open::kOk:
      break;
    case Open::kFail:
      error = ENOENT;
      break;
    case Open::kRefuseInGroup:
      if (group_fd != -1) error = EINVAL;
      break;
    case Open::kFailOnce:
      if (call == 1) error = EBUSY;
      break;
    case Open::kNineEintrs:
      if (call <= 9) error = EINTR;
      break;
    case Open::kAlwaysEintr:
      error = EINTR;
      break;
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  return fake.next_fd++;
}

ssize_t FakeRead(int fd, void* buffer, size_t bytes) {
  fake.calls.push_back("read " + std::to_string(fd) + " " +
                       std::to_string(bytes));
  // Unscripted: a record of the size asked for, times and values 0.
  if (fake.records.count(fd) == 0) {
    fake.records[fd] = std::vector<uint64_t>(bytes / 8);
    fake.records[fd][0] = bytes / 8 - 3;
  }
  const std::vector<uint64_t>& record = fake.records.at(fd);
  size_t& offset = fake.offsets[fd];
  size_t deliver = bytes;
  if (!fake.reads.empty()) {
    const ReadStep step = fake.reads.front();
    fake.reads.pop_front();
    if (step.kind == ReadStep::kError) {
      errno = step.error;
      return step.error == 0 ? 0 : -1;
    }
    if (step.kind == ReadStep::kTooMany) return static_cast<ssize_t>(bytes + 8);
    deliver = std::min(deliver, step.bytes);
  }
  const size_t record_bytes = record.size() * sizeof(uint64_t);
  deliver = std::min(deliver, record_bytes - offset);
  memcpy(buffer, reinterpret_cast<const char*>(record.data()) + offset,
         deliver);
  offset = (offset + deliver) % record_bytes;
  return static_cast<ssize_t>(deliver);
}

int FakeIoctl(int fd, unsigned long request, unsigned long arg) {
  char text[64];
  snprintf(text, sizeof(text), "ioctl %d 0x%lx %lu", fd, request, arg);
  fake.calls.push_back(text);
  if (fake.ioctl_errno != 0) {
    errno = fake.ioctl_errno;
    return -1;
  }
  return 0;
}

int FakePrctl(int option) {
  fake.calls.push_back("prctl " + std::to_string(option));
  if (fake.prctl_errno != 0) {
    errno = fake.prctl_errno;
    return -1;
  }
  return 0;
}

int FakeStat(const char* path) {
  ++fake.stat_calls;
  EXPECT_STREQ(path, "/proc/sys/kernel/perf_event_paranoid");
  if (fake.paranoid_file) return 0;
  errno = ENOENT;
  return -1;
}

// The counters' descriptors are never closed.
int FakeClose(int fd) {
  ADD_FAILURE() << "close " << fd;
  return 0;
}

constexpr KernelCalls kFakeCalls = {&FakeOpen,  &FakeRead, &FakeIoctl,
                                    &FakePrctl, &FakeStat, &FakeClose};

using zem_test::warnings;

// Each test starts from the empty state with a fresh fake kernel.
class PerfTest : public testing::Test {
 protected:
  void SetUp() override {
    fake = FakeKernel();
    ResetPerfStateForTest();
    previous_calls_ = SetKernelCallsForTest(&kFakeCalls);
  }
  void TearDown() override {
    SetKernelCallsForTest(previous_calls_);
    ResetPerfStateForTest();
  }

  // Forgets the calls made so far.
  static void ClearLog() {
    fake.calls.clear();
    fake.opens.clear();
    fake.open_calls.clear();
    fake.stat_calls = 0;
    warnings.clear();
  }

 private:
  const KernelCalls* previous_calls_ = nullptr;
  zem_test::WarningRecorder recorder_;
};

// The calls of a reset: the disable request, a reset of every descriptor,
// then a read of every group's record for its times.
std::vector<std::string> ResetsOf(const PerfEventSet& set) {
  std::vector<std::string> calls = {"prctl 31"};
  for (const int32_t fd : set.fds_) {
    calls.push_back("ioctl " + std::to_string(fd) + " 0x2403 0");
  }
  for (const EventGroup& group : set.groups_) {
    calls.push_back("read " + std::to_string(group.leader_fd) + " " +
                    std::to_string(24 + 8 * group.num_events));
  }
  return calls;
}

// ---------------------------------------------------------------------------
// Set-up.

// Every counter, in the catalogue's opening order.
constexpr Counter kAll[] = {
    PerfCounters::ref_cycles,         PerfCounters::instructions,
    PerfCounters::page_fault,         PerfCounters::l3_load,
    PerfCounters::l3_store,           PerfCounters::branches,
    PerfCounters::branch_mispredicts, PerfCounters::bus_cycles,
    PerfCounters::migration,          PerfCounters::cache_refs,
    PerfCounters::cache_misses};

TEST(PerfCatalogue, NamesAndOrder) {
  for (size_t i = 0; i < kNumCounters; ++i) {
    EXPECT_EQ(kCounterCatalogue[i].counter, kAll[i]) << i;
  }
  EXPECT_STREQ(CounterName(PerfCounters::ref_cycles), "ref_cycles");
  EXPECT_STREQ(CounterName(PerfCounters::branch_mispredicts),
               "branch_mispredicts");
  EXPECT_STREQ(CounterName(PerfCounters::migration), "migration");
  EXPECT_STREQ(CounterName(11), "unknown");
  EXPECT_STREQ(CounterName(0xFFFFFFFFu), "unknown");
}

struct ExpectedGroup {
  Counter leader;
  uint64_t num_events;
};

struct InitCase {
  const char* what;
  std::map<Counter, Open> open;
  std::vector<ExpectedGroup> groups;
  std::vector<Counter> opened;  // in order of opening
  std::vector<std::string> warnings;
};

std::vector<Counter> AllBut(std::vector<Counter> missing) {
  std::vector<Counter> rest;
  for (const Counter c : kAll) {
    bool gone = false;
    for (const Counter m : missing) gone |= m == c;
    if (!gone) rest.push_back(c);
  }
  return rest;
}

std::string Refused(const char* name, int error = ENOENT) {
  return "perf_event_open -1 errno " + std::to_string(error) + " for counter " +
         name + ".";
}

TEST_F(PerfTest, InitGroupsWhatOpens) {
  using P = PerfCounters;
  const InitCase cases[] = {
      {"all open", {}, {{P::ref_cycles, 11}}, AllBut({}), {}},
      {"ref_cycles fails",
       {{P::ref_cycles, Open::kFail}},
       {{P::instructions, 10}},
       AllBut({P::ref_cycles}),
       {Refused("ref_cycles")}},
      {"ref_cycles and instructions fail",
       {{P::ref_cycles, Open::kFail}, {P::instructions, Open::kFail}},
       {{P::page_fault, 9}},
       AllBut({P::ref_cycles, P::instructions}),
       {Refused("ref_cycles"), Refused("instructions"),
        "SW event page_fault should not be leader."}},
      {"l3_load refused as member",
       {{P::l3_load, Open::kRefuseInGroup}},
       {{P::ref_cycles, 3}, {P::l3_load, 8}},
       AllBut({}),
       {}},
      {"two refused as members",
       {{P::l3_load, Open::kRefuseInGroup},
        {P::migration, Open::kRefuseInGroup}},
       {{P::ref_cycles, 3}, {P::l3_load, 5}, {P::migration, 3}},
       AllBut({}),
       {"SW event migration should not be leader."}},
      {"first refused once, retried alone, in the same group",
       {{P::ref_cycles, Open::kFailOnce}},
       {{P::ref_cycles, 11}},
       AllBut({}),
       {}},
      {"virtual machine: instructions and software events",
       {{P::ref_cycles, Open::kFail},
        {P::l3_load, Open::kFail},
        {P::l3_store, Open::kFail},
        {P::branches, Open::kFail},
        {P::branch_mispredicts, Open::kFail},
        {P::bus_cycles, Open::kFail},
        {P::cache_refs, Open::kFail},
        {P::cache_misses, Open::kFail}},
       {{P::instructions, 3}},
       {P::instructions, P::page_fault, P::migration},
       {Refused("ref_cycles"), Refused("l3_load"), Refused("l3_store"),
        Refused("branches"), Refused("branch_mispredicts"),
        Refused("bus_cycles"), Refused("cache_refs"), Refused("cache_misses")}},
      {"nine interruptions are retried",
       {{P::instructions, Open::kNineEintrs}},
       {{P::ref_cycles, 11}},
       AllBut({}),
       {}},
      {"ten interruptions fail the call, in the group and alone",
       {{P::instructions, Open::kAlwaysEintr}},
       {{P::ref_cycles, 10}},
       AllBut({P::instructions}),
       {"perf_event_open retries were insufficient.",
        "perf_event_open retries were insufficient.",
        Refused("instructions", EINTR)}},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.what);
    ResetPerfStateForTest();
    fake = FakeKernel();
    fake.open = c.open;
    warnings.clear();

    EXPECT_TRUE(PerfCounters::Init());
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_TRUE(fake.attr_faults.empty()) << fake.attr_faults[0];
    const PerfEventSet& set = GetPerfEventSet();

    // Descriptors in order of opening, each counter at its own position.
    ASSERT_EQ(set.fds_.size(), c.opened.size());
    uint64_t bits = 0;
    for (size_t i = 0; i < c.opened.size(); ++i) {
      EXPECT_EQ(counter_indices[c.opened[i]], i) << CounterName(c.opened[i]);
      EXPECT_EQ(PerfCounters::IndexForCounter(c.opened[i]), i);
      bits |= uint64_t{1} << c.opened[i];
    }
    EXPECT_EQ(set.valid_.bits, bits);
    for (const Counter absent : kAll) {
      if ((bits >> absent & 1) == 0) {
        EXPECT_EQ(counter_indices[absent], 0u) << CounterName(absent);
      }
    }

    // Groups: consecutive runs of fds_, each led by its first event.
    ASSERT_EQ(set.groups_.size(), c.groups.size());
    size_t start = 0;
    for (size_t g = 0; g < c.groups.size(); ++g) {
      EXPECT_EQ(set.groups_[g].num_events, c.groups[g].num_events) << g;
      EXPECT_EQ(counter_indices[c.groups[g].leader], start) << g;
      EXPECT_EQ(set.groups_[g].leader_fd, set.fds_[start]) << g;
      start += set.groups_[g].num_events;
    }

    // Left disabled at zero: the disable request, then every descriptor.
    EXPECT_EQ(fake.calls, ResetsOf(set));
  }
}

TEST_F(PerfTest, RefusedMemberIsRetriedAloneAndLeads) {
  fake.open[PerfCounters::l3_load] = Open::kRefuseInGroup;
  ASSERT_TRUE(PerfCounters::Init());
  // ref_cycles 100 leads; instructions 101 and page_fault 102 join it;
  // l3_load is refused in 100's group, opens alone as 103, and l3_store
  // joins 103's group.
  ASSERT_GE(fake.opens.size(), 6u);
  const std::vector<std::pair<Counter, int>> expected = {
      {PerfCounters::ref_cycles, -1},  {PerfCounters::instructions, 100},
      {PerfCounters::page_fault, 100}, {PerfCounters::l3_load, 100},
      {PerfCounters::l3_load, -1},     {PerfCounters::l3_store, 103}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(fake.opens[i].counter, expected[i].first) << i;
    EXPECT_EQ(fake.opens[i].group_fd, expected[i].second) << i;
  }
  EXPECT_EQ(fake.opens.size(), 12u);
}

TEST_F(PerfTest, InitWithNothingOpenLeavesStateEmptyAndTriesAgain) {
  for (const Counter c : kAll) fake.open[c] = Open::kFail;
  std::vector<std::string> expected;
  for (const Counter c : kAll) expected.push_back(Refused(CounterName(c)));
  expected.push_back("No valid counters found.");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ClearLog();
    EXPECT_TRUE(PerfCounters::Init());
    EXPECT_EQ(warnings, expected);
    EXPECT_EQ(fake.stat_calls, 1);
    EXPECT_EQ(fake.opens.size(), 22u);  // in the group, then alone
    EXPECT_TRUE(fake.calls.empty());    // no disable, no reset
    const PerfEventSet& set = GetPerfEventSet();
    EXPECT_TRUE(set.fds_.empty());
    EXPECT_TRUE(set.groups_.empty());
    EXPECT_EQ(set.valid_.bits, 0u);
  }
}

TEST_F(PerfTest, ProbeFailureReturnsFalseAndChangesNothing) {
  fake.paranoid_file = false;
  EXPECT_FALSE(PerfCounters::Init());
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "This Linux does not support perf counters. The "
                          "program willcontinue, but counters will return "
                          "zero."});
  EXPECT_TRUE(fake.opens.empty());
  EXPECT_TRUE(fake.calls.empty());
  const PerfEventSet& set = GetPerfEventSet();
  EXPECT_TRUE(set.fds_.empty());
  EXPECT_TRUE(set.groups_.empty());
  EXPECT_EQ(set.valid_.bits, 0u);

  // Support that appears later is used.
  fake.paranoid_file = true;
  EXPECT_TRUE(PerfCounters::Init());
  EXPECT_EQ(set.fds_.size(), 11u);
  EXPECT_EQ(set.groups_.size(), 1u);
}

TEST_F(PerfTest, SecondInitMakesNoCall) {
  ASSERT_TRUE(PerfCounters::Init());
  const std::vector<int32_t> fds = GetPerfEventSet().fds_;
  ClearLog();
  EXPECT_TRUE(PerfCounters::Init());
  EXPECT_EQ(fake.stat_calls, 0);
  EXPECT_TRUE(fake.opens.empty());
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(GetPerfEventSet().fds_, fds);
}

// ---------------------------------------------------------------------------
// Starting and stopping.

TEST_F(PerfTest, NothingOpen) {
  fake.prctl_errno = EINVAL;  // as without performance events
  EXPECT_FALSE(PerfCounters::StartAll());
  EXPECT_TRUE(fake.calls.empty());

  // The disable request is made anyway; its refusal ends nothing.
  PerfCounters::StopAllAndReset();
  EXPECT_EQ(fake.calls, std::vector<std::string>{"prctl 31"});

  ClearLog();
  const PerfCounters snapshot;
  EXPECT_TRUE(fake.calls.empty());  // nothing read
  const unsigned char zero[sizeof(PerfCounters)] = {};
  EXPECT_EQ(memcmp(&snapshot, zero, sizeof(zero)), 0);
  EXPECT_EQ(snapshot.MaxScale(), 0.0);

  for (uint32_t c = 0; c < 70; ++c) {
    EXPECT_EQ(PerfCounters::IndexForCounter(static_cast<Counter>(c)), 0u) << c;
  }
  EXPECT_EQ(PerfCounters::IndexForCounter(static_cast<Counter>(0xFFFFFFFFu)),
            0u);
}

TEST_F(PerfTest, StartAndStopIssueExactlyTheirCalls) {
  ASSERT_TRUE(PerfCounters::Init());
  ClearLog();
  EXPECT_TRUE(PerfCounters::StartAll());
  EXPECT_EQ(fake.calls, std::vector<std::string>{"prctl 32"});
  ClearLog();
  PerfCounters::StopAllAndReset();
  EXPECT_EQ(fake.calls, ResetsOf(GetPerfEventSet()));
  EXPECT_TRUE(warnings.empty());
}

// StartAll's answer on a new thread, which then calls StopAllAndReset.
bool StartAndStopOnAnotherThread() {
  bool started = true;
  std::thread([&started] {
    started = PerfCounters::StartAll();
    PerfCounters::StopAllAndReset();
  }).join();
  return started;
}

// The kernel's enable and disable requests reach the calling thread's events
// only, so another thread's requests would do nothing silently.
TEST_F(PerfTest, OnlyTheOpeningThreadStartsAndStops) {
  ASSERT_TRUE(PerfCounters::Init());
  ClearLog();
  EXPECT_FALSE(StartAndStopOnAnotherThread());
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(warnings, zem_test::kOtherThreadWarnings);

  // The opening thread still can.
  ClearLog();
  EXPECT_TRUE(PerfCounters::StartAll());
  PerfCounters::StopAllAndReset();
  std::vector<std::string> expected = {"prctl 32"};
  for (const std::string& call : ResetsOf(GetPerfEventSet())) {
    expected.push_back(call);
  }
  EXPECT_EQ(fake.calls, expected);
  EXPECT_TRUE(warnings.empty());
}

// With nothing open there is nothing to guard: another thread gets the same
// answers as any.
TEST_F(PerfTest, NothingOpenOnAnotherThread) {
  fake.prctl_errno = EINVAL;
  EXPECT_FALSE(StartAndStopOnAnotherThread());
  EXPECT_EQ(fake.calls, std::vector<std::string>{"prctl 31"});
  EXPECT_TRUE(warnings.empty());
}

// A forked child is another thread as well: its requests would reach the
// copies of the events it inherited, and a reset would zero the counts the
// parent reads. The child's bits of failure: 1 started, 2 kernel calls made,
// 4 other warnings.
TEST_F(PerfTest, ForkedChildIsNotTheOpener) {
  ASSERT_TRUE(PerfCounters::Init());
  ClearLog();
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const bool started = PerfCounters::StartAll();
    PerfCounters::StopAllAndReset();
    _exit((started ? 1 : 0) | (fake.calls.empty() ? 0 : 2) |
          (warnings == zem_test::kOtherThreadWarnings ? 0 : 4));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_TRUE(warnings.empty());
}

// A thread started after the opener ended gets the opener's pthread_t (glibc
// reuses the ended thread's descriptor); it is still another thread.
TEST_F(PerfTest, NewThreadWithTheOpenersIdIsNotTheOpener) {
  pthread_t opener{};
  std::thread([&opener] {
    opener = pthread_self();
    EXPECT_TRUE(PerfCounters::Init());
  }).join();
  ClearLog();
  pthread_t successor{};
  bool started = true;
  std::thread([&] {
    successor = pthread_self();
    started = PerfCounters::StartAll();
    PerfCounters::StopAllAndReset();
  }).join();
  ASSERT_TRUE(pthread_equal(opener, successor))
      << "the second thread did not reuse the first one's pthread_t";
  EXPECT_FALSE(started);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(warnings, zem_test::kOtherThreadWarnings);
}

// The condition texts of the failed checks, as regular expressions.
std::string AbortLine(const std::string& condition) {
  std::string escaped;
  for (const char ch : condition) {
    if (strchr("()[]{}|+*?.^$\\", ch) != nullptr) escaped += '\\';
    escaped += ch;
  }
  return "Abort at perf_counters\\.cc:[0-9]+: Assert " + escaped + ": \n";
}

const char kResetCondition[] =
    "ioctl(fd, (((0U) << (((0 + 8) + 8) + 14)) | ((('$')) << (0 + 8)) | "
    "(((3)) << 0) | ((0) << ((0 + 8) + 8))), 0) == 0";

using PerfDeathTest = PerfTest;

// Each death test's child opens the counters itself: a forked child is not
// the thread that opened the parent's.
void OpenInChild(int prctl_errno, int ioctl_errno) {
  ResetPerfStateForTest();
  if (!PerfCounters::Init()) _exit(99);
  fake.prctl_errno = prctl_errno;
  fake.ioctl_errno = ioctl_errno;
}

TEST_F(PerfDeathTest, FailedRequestsWhileOpenEndTheProcess) {
  EXPECT_DEATH(
      {
        OpenInChild(EINVAL, 0);
        PerfCounters::StartAll();
      },
      AbortLine("prctl(32) == 0"));
  EXPECT_DEATH(
      {
        OpenInChild(EINVAL, 0);
        PerfCounters::StopAllAndReset();
      },
      AbortLine("prctl(31) == 0"));
  EXPECT_DEATH(
      {
        OpenInChild(0, EBADF);
        PerfCounters::StopAllAndReset();
      },
      AbortLine(kResetCondition));
}

TEST_F(PerfDeathTest, FailedResetInInitEndsTheProcess) {
  fake.ioctl_errno = EINVAL;
  EXPECT_DEATH(PerfCounters::Init(), AbortLine(kResetCondition));
}

// ---------------------------------------------------------------------------
// Reading.

// Two groups: l3_load is refused as a member, so ref_cycles (100),
// instructions and page_fault form the first group and l3_load (103) leads
// the other eight.
class PerfReadTest : public PerfTest {
 protected:
  void SetUp() override {
    PerfTest::SetUp();
    fake.open[PerfCounters::l3_load] = Open::kRefuseInGroup;
    ASSERT_TRUE(PerfCounters::Init());
    ASSERT_EQ(GetPerfEventSet().groups_.size(), 2u);
    SetRecords(1000, 3000, 3000);
    ClearLog();
  }

  static void SetRecords(uint64_t running_a, uint64_t enabled_b,
                         uint64_t running_b) {
    fake.records[100] = {3, 1000, running_a, 11, 12, 13};
    fake.records[103] = {8,  enabled_b, running_b, 21, 22, 23,
                         24, 25,        26,        27, 28};
  }
};

void ExpectAllZero(const PerfCounters& snapshot) {
  const unsigned char zero[sizeof(PerfCounters)] = {};
  EXPECT_EQ(memcmp(&snapshot, zero, sizeof(zero)), 0);
}

std::vector<std::string> Reads(int n100, size_t bytes100, int n103,
                               size_t bytes103) {
  std::vector<std::string> calls(n100, "read 100 " + std::to_string(bytes100));
  calls.insert(calls.end(), n103, "read 103 " + std::to_string(bytes103));
  return calls;
}

TEST_F(PerfReadTest, RecordsBecomeScaledValues) {
  const ReadStep eintr = {ReadStep::kError, 0, EINTR};
  struct Case {
    const char* what;
    uint64_t running_b;  // of 3000 enabled
    std::deque<ReadStep> steps;
    std::vector<std::string> reads;
  } cases[] = {
      {"whole records", 3000, {}, Reads(1, 48, 1, 88)},
      {"half the time running", 1500, {}, Reads(1, 48, 1, 88)},
      {"a record in two pieces",
       3000,
       {{ReadStep::kBytes, 20, 0}},
       {"read 100 48", "read 100 28", "read 103 88"}},
      {"nine interruptions", 3000, std::deque<ReadStep>(9, eintr),
       Reads(10, 48, 1, 88)},
      {"six pieces of 8 bytes",
       3000,
       std::deque<ReadStep>(6, {ReadStep::kBytes, 8, 0}),
       {"read 100 48", "read 100 40", "read 100 32", "read 100 24",
        "read 100 16", "read 100 8", "read 103 88"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetRecords(1000, 3000, c.running_b);
    fake.reads = c.steps;
    ClearLog();
    const PerfCounters snapshot;
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(fake.calls, c.reads);
    EXPECT_EQ(snapshot.ValidBits(), 0x7FFu);
    const double scale = 3000.0 / static_cast<double>(c.running_b);
    EXPECT_EQ(snapshot.MaxScale(), scale);
    const std::pair<Counter, double> values[] = {
        {PerfCounters::ref_cycles, 11},
        {PerfCounters::instructions, 12},
        {PerfCounters::page_fault, 13},
        {PerfCounters::l3_load, 21 * scale},
        {PerfCounters::l3_store, 22 * scale},
        {PerfCounters::branches, 23 * scale},
        {PerfCounters::branch_mispredicts, 24 * scale},
        {PerfCounters::bus_cycles, 25 * scale},
        {PerfCounters::migration, 26 * scale},
        {PerfCounters::cache_refs, 27 * scale},
        {PerfCounters::cache_misses, 28 * scale}};
    for (const auto& v : values) {
      EXPECT_TRUE(snapshot.IsValid(v.first));
      EXPECT_EQ(snapshot.Get(v.first), v.second) << CounterName(v.first);
    }
  }
}

TEST_F(PerfReadTest, AnyFailedGroupGivesTheAllZeroSnapshot) {
  const ReadStep eintr = {ReadStep::kError, 0, EINTR};
  const ReadStep whole_a = {ReadStep::kBytes, 48, 0};
  struct Case {
    const char* what;
    uint64_t running_a;
    std::deque<ReadStep> steps;
    std::vector<std::string> warnings;
    std::vector<std::string> reads;
  } cases[] = {
      {"ten interruptions",
       1000,
       std::deque<ReadStep>(10, eintr),
       {"perf read() wanted 48 bytes, got 0."},
       Reads(10, 48, 0, 0)},
      {"ten short pieces",
       1000,
       std::deque<ReadStep>(16, {ReadStep::kBytes, 8, 0}),
       {"perf read() wanted 88 bytes, got 80."},
       {"read 100 48", "read 100 40", "read 100 32", "read 100 24",
        "read 100 16", "read 100 8", "read 103 88", "read 103 80",
        "read 103 72", "read 103 64", "read 103 56", "read 103 48",
        "read 103 40", "read 103 32", "read 103 24", "read 103 16"}},
      {"failing read of the second group",
       1000,
       {whole_a, {ReadStep::kError, 0, EBADF}},
       {"perf read() failed, errno 9."},
       Reads(1, 48, 1, 88)},
      {"end of file",
       1000,
       {whole_a, {ReadStep::kError, 0, 0}},
       {"perf read() failed, errno 0."},
       Reads(1, 48, 1, 88)},
      {"first group never ran", 0, {}, {}, Reads(1, 48, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetRecords(c.running_a, 3000, 3000);
    fake.reads = c.steps;
    ClearLog();
    const PerfCounters snapshot;
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(fake.calls, c.reads);
    ExpectAllZero(snapshot);
    EXPECT_EQ(snapshot.Get(PerfCounters::ref_cycles), 0.0);
  }
}

TEST_F(PerfReadTest, SecondGroupNeverRanDiscardsTheFirst) {
  SetRecords(1000, 3000, 0);
  const PerfCounters snapshot;
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(fake.calls, Reads(1, 48, 1, 88));
  ExpectAllZero(snapshot);
}

// The kernel's reset zeroes the counts but not the times, so a snapshot
// scales by the times since the last StopAllAndReset: earlier intervals, with
// other ratios of running to enabled, must not dilute it.
TEST_F(PerfReadTest, ScalingCountsFromTheLastReset) {
  struct Case {
    const char* what;
    uint64_t enabled, running_b;  // at the snapshot; 5000 and 1000 at reset
    double scale_b;
  } cases[] = {
      {"ran the whole interval", 8000, 4000, 1.0},
      {"ran a quarter of the interval", 9000, 2000, 4.0},
      {"not enabled since", 5000, 1000, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.records[100] = {3, 5000, 5000, 0, 0, 0};
    fake.records[103] = {8, 5000, 1000, 0, 0, 0, 0, 0, 0, 0, 0};
    PerfCounters::StopAllAndReset();
    fake.records[100] = {3, c.enabled, c.enabled, 11, 12, 13};
    fake.records[103] = {8,  c.enabled, c.running_b, 21, 22, 23,
                         24, 25,        26,          27, 28};
    const PerfCounters snapshot;
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(snapshot.ValidBits(), 0x7FFu);
    EXPECT_EQ(snapshot.MaxScale(), c.scale_b);
    EXPECT_EQ(snapshot.Get(PerfCounters::instructions), 12.0);
    EXPECT_EQ(snapshot.Get(PerfCounters::l3_load), 21.0 * c.scale_b);
    EXPECT_EQ(snapshot.Get(PerfCounters::cache_misses), 28.0 * c.scale_b);
  }
}

// A reset whose times cannot be read leaves no interval to scale by: the
// snapshots are all-zero until a reset succeeds.
TEST_F(PerfReadTest, UnreadableTimesAtResetGiveAllZeroUntilTheNext) {
  fake.reads = {{ReadStep::kError, 0, EBADF}};
  PerfCounters::StopAllAndReset();
  EXPECT_EQ(warnings, std::vector<std::string>{"perf read() failed, errno 9."});
  ClearLog();
  ExpectAllZero(PerfCounters());
  EXPECT_TRUE(warnings.empty());

  PerfCounters::StopAllAndReset();  // times 1000 and 3000, as set up
  SetRecords(2000, 6000, 4500);
  fake.records[100][1] = 3000;
  const PerfCounters snapshot;
  EXPECT_EQ(snapshot.ValidBits(), 0x7FFu);
  EXPECT_EQ(snapshot.MaxScale(), 2.0);
  EXPECT_EQ(snapshot.Get(PerfCounters::ref_cycles), 22.0);
}

TEST_F(PerfReadTest, RecordForAnotherGroupSizeIsRefused) {
  // A record claiming more events than the group has (and than fit).
  fake.records[100] = {40, 1000, 1000, 11, 12, 13};
  const PerfCounters snapshot;
  EXPECT_EQ(warnings,
            std::vector<std::string>{"perf read() got 40 values, wanted 3."});
  ExpectAllZero(snapshot);
}

TEST_F(PerfReadTest, SnapshotsMakeNoOtherCall) {
  const PerfCounters first;
  const PerfCounters second;
  EXPECT_EQ(fake.calls,
            (std::vector<std::string>{"read 100 48", "read 103 88",
                                      "read 100 48", "read 103 88"}));
  EXPECT_EQ(memcmp(&first, &second, sizeof(first)), 0);
}

TEST_F(PerfReadTest, TooManyBytesEndTheProcess) {
  fake.reads = {{ReadStep::kBytes, 20, 0}, {ReadStep::kTooMany, 0, 0}};
  EXPECT_DEATH(PerfCounters(), AbortLine("pos <= size"));
}

TEST_F(PerfTest, OneGroupOfElevenValuesByPosition) {
  ASSERT_TRUE(PerfCounters::Init());
  fake.records[100] = {11, 500, 500, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const PerfCounters snapshot;
  EXPECT_EQ(snapshot.MaxScale(), 1.0);
  EXPECT_EQ(snapshot.Get(PerfCounters::ref_cycles), 0.0);
  EXPECT_EQ(snapshot.Get(PerfCounters::page_fault), 2.0);
  EXPECT_EQ(snapshot.Get(PerfCounters::branches), 5.0);
  EXPECT_EQ(snapshot.Get(PerfCounters::migration), 8.0);
  EXPECT_EQ(snapshot.Get(PerfCounters::cache_misses), 10.0);
}

TEST_F(PerfTest, AbsentCountersReadAsZero) {
  fake.open[PerfCounters::ref_cycles] = Open::kFail;
  ASSERT_TRUE(PerfCounters::Init());
  fake.records[100] = {10, 500, 250, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const PerfCounters snapshot;
  EXPECT_FALSE(snapshot.IsValid(PerfCounters::ref_cycles));
  EXPECT_EQ(snapshot.Get(PerfCounters::ref_cycles), 0.0);
  EXPECT_EQ(snapshot.Get(PerfCounters::instructions), 2.0);
  EXPECT_EQ(snapshot.Get(PerfCounters::cache_misses), 20.0);
  EXPECT_EQ(snapshot.ValidBits(), 0x7FEu);
  EXPECT_EQ(snapshot.MaxScale(), 2.0);
}

}  // namespace
