// MeasureShortCounts: MeasureShort's driver, with the kernel's counts of the
// calling thread read beside the ticks at every reading of a sample.
//
// The events are opened here as a small group of their own rather than taken
// from PerfCounters' catalogue: the catalogue has no generic cycles event
// (its ref_cycles is often absent on AArch64), it is process-wide state owned
// by the thread that ran Init, and it counts events a benchmark does not ask
// for, which crowd the processor's few counters and force multiplexing. A
// group opened per call counts exactly the calling thread, user mode only,
// and is closed when the call returns (close-on-exec meanwhile).
//
// Each timed action is bracketed like the ticks: a reading takes the counter
// register, one read() of every group, and the counter register again; the
// ticks time the actions between the two, without the reads' system calls.
// Every action of a sample gets the same bracketing, so the reading's own
// user-mode instructions fall equally on both sides of each difference and
// cancel; the differences of each count go through the judgement that the
// ticks get.

#include <errno.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "zem/error_report.h"
#include "zem/internal/measure_short.h"
#include "zem/internal/nanobenchmark.h"
#include "zem/internal/perf_counters.h"
#include "zem/nanobenchmark.h"

namespace zem {
namespace internal {
namespace {

using platform::internal::CounterDesc;
using platform::internal::EventGroup;

// The kernel's generic hardware events, in the order of CallEvent.
// clang-format off
constexpr CounterDesc kCallEventDescs[kNumCallEvents] = {
  // config  type                                counter (names only)
  {1,      platform::internal::kTypeHardware, platform::PerfCounters::instructions},        // INSTRUCTIONS
  {4,      platform::internal::kTypeHardware, platform::PerfCounters::branches},            // BRANCH_INSTRUCTIONS
  {5,      platform::internal::kTypeHardware, platform::PerfCounters::branch_mispredicts},  // BRANCH_MISSES
  {0,      platform::internal::kTypeHardware, platform::internal::kNumCounters},            // CPU_CYCLES
};
// clang-format on

// The events that opened, grouped: each event joins the group before it if
// the kernel lets it, else leads a group of its own.
class CallEventGroups {
 public:
  CallEventGroups() {
    for (size_t e = 0; e < kNumCallEvents; ++e) {
      int fd = -1;
      if (num_groups_ != 0) {
        fd = platform::internal::OpenPerfEvent(
            kCallEventDescs[e], groups_[num_groups_ - 1].leader_fd);
      }
      if (fd < 0) {
        fd = platform::internal::OpenPerfEvent(kCallEventDescs[e], -1);
        if (fd < 0) {
          if (first_errno_ == 0) first_errno_ = errno;
          continue;
        }
        groups_[num_groups_].leader_fd = fd;
        ++num_groups_;
      }
      EventGroup& group = groups_[num_groups_ - 1];
      group_of_[e] = num_groups_ - 1;
      slot_of_[e] = group.num_events;
      group.num_events += 1;
      opened_ |= 1u << e;
      fds_[num_fds_++] = fd;
    }
  }
  ~CallEventGroups() {
    // Members before their leaders.
    for (size_t i = num_fds_; i != 0; --i) {
      platform::internal::ClosePerfEvent(fds_[i - 1]);
    }
  }
  CallEventGroups(const CallEventGroups&) = delete;
  CallEventGroups& operator=(const CallEventGroups&) = delete;

  // Bit e: event e opened.
  uint32_t opened() const { return opened_; }
  // errno of the first event that did not open.
  int first_errno() const { return first_errno_; }
  size_t num_groups() const { return num_groups_; }
  const EventGroup& group(size_t g) const { return groups_[g]; }
  size_t group_of(size_t e) const { return group_of_[e]; }
  size_t slot_of(size_t e) const { return slot_of_[e]; }

 private:
  EventGroup groups_[kNumCallEvents];
  size_t num_groups_ = 0;
  size_t group_of_[kNumCallEvents] = {};
  size_t slot_of_[kNumCallEvents] = {};
  int fds_[kNumCallEvents] = {};
  size_t num_fds_ = 0;
  uint32_t opened_ = 0;
  int first_errno_ = 0;
};

// The ticks on both sides of the groups' reads and, per event, its raw count
// and its group's times enabled and running.
struct CountReading {
  uint64_t before, after;  // the ticks before and after the groups' reads
  uint32_t valid;          // bit e: the event's fields were read
  uint64_t value[kNumCallEvents];
  uint64_t enabled[kNumCallEvents];
  uint64_t running[kNumCallEvents];
};

// SampleArms' source of readings: ticks, then the groups. Appends every
// sample's count differences to the series; a group that cannot be read
// (which warns) is not read again.
class CountSource {
 public:
  using Reading = CountReading;

  explicit CountSource(const CallEventGroups& groups) : groups_(groups) {
    for (size_t g = 0; g < groups.num_groups(); ++g) readable_ |= 1u << g;
  }

  // Out of line, so that every reading runs the same instructions.
  __attribute__((noinline)) Reading Read() {
    Reading reading = {};
    reading.before = CounterTicks::Read();
    uint64_t record[3 + platform::internal::kMaxEventsPerGroup];
    for (size_t g = 0; g < groups_.num_groups(); ++g) {
      if (((readable_ >> g) & 1) == 0) continue;
      if (!platform::internal::ReadGroupRecord(groups_.group(g), record)) {
        readable_ &= ~(1u << g);
        continue;
      }
      for (size_t e = 0; e < kNumCallEvents; ++e) {
        if (((groups_.opened() >> e) & 1) == 0 || groups_.group_of(e) != g) {
          continue;
        }
        reading.valid |= 1u << e;
        reading.value[e] = record[3 + groups_.slot_of(e)];
        reading.enabled[e] = record[1];
        reading.running[e] = record[2];
      }
    }
    reading.after = CounterTicks::Read();
    return reading;
  }
  // The groups' reads (system calls) fall between the intervals the ticks
  // time, so that their kernel time, which varies, is in no figure.
  static uint64_t Before(const Reading& reading) { return reading.before; }
  static uint64_t After(const Reading& reading) { return reading.after; }

  // Per event, the difference of its counts as the ticks' (the first
  // interval less the second, or the reverse where `swapped`), each
  // interval's count scaled by its time enabled over time running. A sample
  // in which a group never ran for an interval has no count for its events
  // (NaN). The first sample of a series starts its sums of time enabled and
  // running.
  void Sample(const Reading* r, bool swapped, SampleSeries* series) {
    if (series->size() == 1) {
      series->valid = ~uint32_t{0} >> (32 - kNumCallEvents);
      for (size_t e = 0; e < kNumCallEvents; ++e) {
        enabled_[e] = running_[e] = 0.0;
      }
    }
    const uint32_t valid = r[0].valid & r[1].valid & r[2].valid;
    for (size_t e = 0; e < kNumCallEvents; ++e) {
      double count[2];
      bool ran = ((valid >> e) & 1) != 0;
      for (int k = 0; k < 2 && ran; ++k) {
        const uint64_t value = r[k + 1].value[e] - r[k].value[e];
        const uint64_t enabled = r[k + 1].enabled[e] - r[k].enabled[e];
        const uint64_t running = r[k + 1].running[e] - r[k].running[e];
        enabled_[e] += static_cast<double>(enabled);
        running_[e] += static_cast<double>(running);
        ran = running != 0;
        count[k] = enabled == running ? static_cast<double>(value)
                                      : static_cast<double>(value) *
                                            static_cast<double>(enabled) /
                                            static_cast<double>(running);
      }
      if (!ran) {
        series->valid &= ~(1u << e);
        series->counts[e].push_back(std::numeric_limits<double>::quiet_NaN());
        continue;
      }
      const double delta = count[0] - count[1];
      series->counts[e].push_back(swapped ? -delta : delta);
      series->scale[e] =
          running_[e] > 0.0 ? std::max(enabled_[e] / running_[e], 1.0) : 1.0;
    }
  }

 private:
  const CallEventGroups& groups_;
  uint32_t readable_ = 0;
  double enabled_[kNumCallEvents] = {};
  double running_[kNumCallEvents] = {};
};

// MeasureShort's timing with the counts of every sample.
class CountingShortTiming final : public CounterShortTiming {
 public:
  explicit CountingShortTiming(const CallEventGroups& groups)
      : source_(groups) {}

  void SampleLeftOut(BenchFunc func, const uint8_t* arg,
                     const PieceLists* pieces, size_t num_pieces,
                     const JudgeContext& judge, const Params& params,
                     SampleSeries* series) override {
    SamplePieces(source_, func, arg, pieces, num_pieces, Plan(params), judge,
                 series);
  }

 private:
  CountSource source_;
};

// Instructions and branches retired are exact counts of the function's own
// work: a sample whose count of them stands apart is no interruption. The
// other events follow the processor (mispredictions) or the clock (cycles)
// and tell nothing of it.
constexpr uint32_t kExactCallEvents =
    (1u << kCallInstructions) | (1u << kCallBranches);

// Whether the process has warned that no event opened, or that the
// instructions event did not.
std::atomic<bool> warned_no_events{false};
std::atomic<bool> warned_absent_events{false};

// The names of the events of `events` (bits of CallEvent), as a list: "a",
// "a and b", "a, b and c".
std::string EventNames(uint32_t events) {
  static const char* const kNames[kNumCallEvents] = {"instructions", "branches",
                                                     "branch misses", "cycles"};
  std::vector<const char*> names;
  for (size_t e = 0; e < kNumCallEvents; ++e) {
    if (((events >> e) & 1) != 0) names.push_back(kNames[e]);
  }
  std::string list;
  for (size_t k = 0; k < names.size(); ++k) {
    if (k != 0) list += k + 1 == names.size() ? " and " : ", ";
    list += names[k];
  }
  return list;
}

}  // namespace

void ResetCountsWarningForTest() {
  warned_no_events.store(false);
  warned_absent_events.store(false);
}

namespace {

// MeasureShortCounts without its guard: the events are closed (and so
// stopped) on every way out, an exception's included.
size_t MeasureWithCounts(BenchFunc func, const uint8_t* arg,
                         const size_t* inputs, size_t num_inputs,
                         CountedResult* results, const Params& params) {
  // Records not written keep a NaN figure: a failed measurement writes
  // those of the values before the one that failed, and they are kept.
  std::vector<Result> ticks(num_inputs, Result{0, NAN, 0.0f});
  std::vector<CallCounts> counts(num_inputs);
  size_t num_results;
  {
    const CallEventGroups groups;
    if (groups.opened() == 0) {
      if (!warned_no_events.exchange(true)) {
        Warn(__FILE__, __LINE__,
             "MeasureShortCounts: no performance event opened (errno %d); "
             "the counts are absent.",
             groups.first_errno());
      }
      CounterShortTiming timing;
      num_results = MeasureShortWith(timing, func, arg, inputs, num_inputs,
                                     ticks.data(), params);
    } else {
      // Without instructions, the ticks alone judge the samples (cycles
      // follow the clock): said once, with every count that is absent.
      const uint32_t absent =
          ~groups.opened() & (~uint32_t{0} >> (32 - kNumCallEvents));
      if (((absent >> kCallInstructions) & 1) != 0 &&
          !warned_absent_events.exchange(true)) {
        Warn(__FILE__, __LINE__,
             "MeasureShortCounts: the %s event%s did not open (errno %d); "
             "those counts are absent.",
             EventNames(absent).c_str(),
             (absent & (absent - 1)) != 0 ? "s" : "", groups.first_errno());
      }
      CountingShortTiming timing(groups);
      num_results =
          MeasureShortWith(timing, func, arg, inputs, num_inputs, ticks.data(),
                           params, counts.data(), kExactCallEvents);
    }
  }
  size_t written = num_results;
  while (written < num_inputs && !isnan(ticks[written].ticks_per_call)) {
    ++written;
  }
  for (size_t i = 0; i < written; ++i) {
    results[i].ticks = ticks[i];
    results[i].counts = counts[i];
  }
  return num_results;
}

}  // namespace
}  // namespace internal

size_t MeasureShortCounts(BenchFunc func, const uint8_t* arg,
                          const size_t* inputs, size_t num_inputs,
                          CountedResult* results, const Params& params) {
  return internal::RecordsOrWarn([&] {
    return internal::MeasureWithCounts(func, arg, inputs, num_inputs, results,
                                       params);
  });
}

}  // namespace zem
