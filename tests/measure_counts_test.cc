// MeasureShortCounts on a scripted kernel: the counts of one call net of the
// loop, scaled where the events were multiplexed, only for the events that
// opened; and, where none opens, MeasureShort's records with one warning in
// all. The ticks come from the counter, which may follow a busy host here,
// so a failed measurement is retried.

#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/retry.h"
#include "tests/support/warnings.h"
#include "zem/internal/measure_short.h"
#include "zem/internal/perf_counters.h"
#include "zem/nanobenchmark.h"

namespace {

using zem::platform::internal::KernelCalls;
using zem::platform::internal::SetKernelCallsForTest;
using zem_test::warnings;

// Every call adds its input to the scripted kernel's events, and takes a few
// of the emulated clock's steps, so that its ticks stand well above the
// rounding and the noise of the scripted reads.
uint64_t events = 0;
size_t AddEvents(const void*, size_t input) {
  events += input;
  size_t x = input;
  for (int i = 0; i < 2000; ++i) {
    x = x * 3 + 1;
    asm volatile("" : "+r"(x));
  }
  return x;
}

// Groups of events by leader; every read advances time enabled by 2 and time
// running by 2 / `divisor`, and reports events / `divisor` for each event.
struct FakeKernel {
  uint64_t open_errno = 0;        // nonzero: every open fails
  std::vector<uint64_t> refused;  // configs refused outright
  std::vector<uint64_t> loners;   // configs refused as members
  uint64_t divisor = 1;           // 1 or 2
  int next_fd = 100;
  std::map<int, std::vector<uint64_t>> groups;  // leader -> configs
  std::vector<int> opened, closed;
  uint64_t enabled = 0, running = 0;
};
FakeKernel fake;

bool Has(const std::vector<uint64_t>& list, uint64_t config) {
  return std::find(list.begin(), list.end(), config) != list.end();
}

int FakeOpen(const void* attr, pid_t pid, int cpu, int group_fd,
             unsigned long flags) {
  EXPECT_EQ(pid, 0);
  EXPECT_EQ(cpu, -1);
  EXPECT_EQ(flags, 8u);  // close-on-exec
  uint32_t type;
  uint64_t config, flag_word;
  memcpy(&type, attr, sizeof(type));
  memcpy(&config, static_cast<const char*>(attr) + 8, sizeof(config));
  memcpy(&flag_word, static_cast<const char*>(attr) + 40, sizeof(flag_word));
  EXPECT_EQ(type, 0u);                          // generic hardware events
  EXPECT_EQ(flag_word, (1u << 5) | (1u << 6));  // user mode only, enabled
  if (fake.open_errno != 0 || Has(fake.refused, config) ||
      (group_fd != -1 && Has(fake.loners, config))) {
    errno = fake.open_errno != 0 ? static_cast<int>(fake.open_errno) : ENOENT;
    return -1;
  }
  const int fd = fake.next_fd++;
  fake.groups[group_fd == -1 ? fd : group_fd].push_back(config);
  fake.opened.push_back(fd);
  return fd;
}

ssize_t FakeRead(int fd, void* buffer, size_t bytes) {
  const auto group = fake.groups.find(fd);
  EXPECT_NE(group, fake.groups.end()) << "read of a member " << fd;
  if (group == fake.groups.end()) {
    errno = EBADF;
    return -1;
  }
  fake.enabled += 2;
  fake.running += 2 / fake.divisor;
  std::vector<uint64_t> record = {group->second.size(), fake.enabled,
                                  fake.running};
  for (size_t i = 0; i < group->second.size(); ++i) {
    record.push_back(events / fake.divisor);
  }
  EXPECT_EQ(bytes, record.size() * sizeof(uint64_t));
  memcpy(buffer, record.data(), bytes);
  return static_cast<ssize_t>(bytes);
}

int FakeIoctl(int, unsigned long, unsigned long) {
  ADD_FAILURE() << "ioctl";
  return 0;
}
int FakePrctl(int) {
  ADD_FAILURE() << "prctl";
  return 0;
}
int FakeStat(const char*) { return 0; }
int FakeClose(int fd) {
  fake.closed.push_back(fd);
  return 0;
}

constexpr KernelCalls kFakeCalls = {&FakeOpen,  &FakeRead, &FakeIoctl,
                                    &FakePrctl, &FakeStat, &FakeClose};

class MeasureCountsTest : public testing::Test {
 protected:
  void SetUp() override {
    fake = FakeKernel();
    zem::internal::ResetCountsWarningForTest();
    previous_ = SetKernelCallsForTest(&kFakeCalls);
  }
  void TearDown() override { SetKernelCallsForTest(previous_); }

  // MeasureShortCounts of AddEvents over `inputs`, retried while it fails.
  static std::vector<zem::CountedResult> Measure(
      const std::vector<size_t>& inputs) {
    std::vector<zem::CountedResult> results(inputs.size());
    size_t n = 0;
    zem_test::RetryMeasurement([&] {
      // The kernel's record of the last attempt only.
      fake.groups.clear();
      fake.opened.clear();
      fake.closed.clear();
      n = zem::MeasureShortCounts(&AddEvents, nullptr, inputs.data(),
                                  inputs.size(), results.data(), zem::Params());
      if (n == 0) zem_test::ForgetFailedMeasurements();
      return n != 0;
    });
    results.resize(n);
    return results;
  }

 private:
  const KernelCalls* previous_ = nullptr;
  zem_test::WarningRecorder recorder_;
};

constexpr uint32_t kAll = 0xF;
constexpr uint32_t Bit(zem::CallEvent e) { return 1u << e; }

// Per case: the events that open, how they group, and the scale; every valid
// count is the call's events exactly (the loop adds none), every descriptor
// is closed, and where the instructions event did not open (the ticks alone
// then judge the samples), every absent event is named in one warning.
TEST_F(MeasureCountsTest, CountsAreNetOfTheLoopAndScaled) {
  const struct {
    const char* name;
    std::vector<uint64_t> refused, loners;
    uint64_t divisor;
    uint32_t valid;
    size_t groups;
    const char* absent;  // the events named as absent, or null
  } cases[] = {
      // clang-format off
      {"all in one group", {}, {}, 1, kAll, 1, nullptr},
      {"multiplexed, no cycles", {0}, {}, 2, kAll & ~Bit(zem::kCallCycles), 1,
       nullptr},
      {"branches alone", {}, {4}, 1, kAll, 2, nullptr},
      {"only instructions", {0, 4, 5}, {}, 1, Bit(zem::kCallInstructions), 1,
       nullptr},
      {"only cycles", {1, 4, 5}, {}, 1, Bit(zem::kCallCycles), 1,
       "the instructions, branches and branch misses events"},
      // clang-format on
  };
  const std::vector<size_t> inputs = {30, 2, 8, 2, 30};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zem::internal::ResetCountsWarningForTest();
    warnings.clear();
    fake = FakeKernel();
    fake.refused = c.refused;
    fake.loners = c.loners;
    fake.divisor = c.divisor;
    const std::vector<zem::CountedResult> results = Measure(inputs);
    ASSERT_EQ(results.size(), 3u);
    const size_t values[] = {2, 8, 30};
    for (size_t i = 0; i < 3; ++i) {
      const zem::CountedResult& r = results[i];
      EXPECT_EQ(r.ticks.input_value, values[i]);
      EXPECT_EQ(r.counts.valid_bits, c.valid);
      for (uint32_t e = 0; e < zem::kNumCallEvents; ++e) {
        const auto event = static_cast<zem::CallEvent>(e);
        if (r.counts.IsValid(event)) {
          EXPECT_EQ(r.counts.per_call[e], static_cast<float>(values[i])) << e;
          EXPECT_EQ(r.counts.scale[e], static_cast<float>(c.divisor)) << e;
        } else {
          EXPECT_EQ(r.counts.per_call[e], 0.0f) << e;
          EXPECT_EQ(r.counts.scale[e], 0.0f) << e;
        }
      }
    }
    EXPECT_EQ(fake.groups.size(), c.groups);
    std::vector<int> closed = fake.closed;
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, fake.opened);
    std::vector<std::string> expected;
    if (c.absent != nullptr) {
      expected.push_back(std::string("MeasureShortCounts: ") + c.absent +
                         " did not open (errno " + std::to_string(ENOENT) +
                         "); those counts are absent.");
    }
    EXPECT_EQ(warnings, expected);
  }
}

// No event opens: MeasureShort's records, no count valid, and one warning for
// all the calls of the process.
TEST_F(MeasureCountsTest, NoEventWarnsOnceAndGivesTheTickRecords) {
  fake.open_errno = ENOSYS;
  const std::vector<size_t> inputs = {3, 1, 2, 1};
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    const std::vector<zem::CountedResult> results = Measure(inputs);
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(results[i].ticks.input_value, i + 1);
      EXPECT_GE(results[i].ticks.ticks_per_call, 0.0f);
      EXPECT_EQ(results[i].counts.valid_bits, 0u);
    }
  }
  EXPECT_EQ(warnings,
            std::vector<std::string>{
                "MeasureShortCounts: no performance event opened "
                "(errno " +
                std::to_string(ENOSYS) + "); the counts are absent."});
  EXPECT_TRUE(fake.opened.empty());
}

// A value whose figure fails: the records of the values before it are
// written, as MeasureShort writes them. A call costs 2000 steps, a call of 7
// half that, and a call right after a call of 7 nothing: leaving out a call
// of 7 saves less than the call after it then costs, so 7's figure is less
// than none (or not resolved), after the records of 1 and 2.
bool after_seven = false;
size_t CheapAfterSeven(const void*, size_t input) {
  const int steps = input == 7 ? 1000 : after_seven ? 0 : 2000;
  after_seven = input == 7;
  size_t x = input;
  for (int i = 0; i < steps; ++i) {
    x = x * 3 + 1;
    asm volatile("" : "+r"(x));
  }
  return x;
}

TEST_F(MeasureCountsTest, RecordsBeforeAFailedValueAreWritten) {
  fake.open_errno = ENOSYS;
  const std::vector<size_t> inputs = {1, 7, 1, 2, 1, 2, 2};
  std::vector<zem::CountedResult> results(inputs.size());
  const bool failed_at_seven = zem_test::RetryMeasurement([&] {
    for (zem::CountedResult& r : results) r.ticks = {999, -1.0f, 0.0f};
    warnings.clear();
    const size_t n =
        zem::MeasureShortCounts(&CheapAfterSeven, nullptr, inputs.data(),
                                inputs.size(), results.data(), zem::Params());
    // A busy host may spoil 1 or 2 instead: then again.
    std::string failures;
    for (const std::string& w : warnings) {
      if (w.rfind("Measurement failed", 0) == 0) failures += w;
    }
    return n == 0 && results[0].ticks.input_value == 1 &&
           results[1].ticks.input_value == 2 &&
           failures.rfind("Measurement failed: calls of 7 took", 0) == 0 &&
           failures.find('\n') == failures.size() - 1;
  });
  EXPECT_TRUE(failed_at_seven) << (warnings.empty() ? "" : warnings.back());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_GT(results[i].ticks.ticks_per_call, 0.0f);
    EXPECT_EQ(results[i].counts.valid_bits, 0u);
  }
  EXPECT_EQ(results[2].ticks.input_value, 999u);
}

}  // namespace
