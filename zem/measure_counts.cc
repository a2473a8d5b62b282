// MeasureShortCounts: MeasureShort's driver, with the kernel's counts of the
// calling thread read beside the ticks once per timed piece.
//
// The events are opened here as a small group of their own rather than taken
// from PerfCounters' catalogue: the catalogue has no generic cycles event
// (its ref_cycles is often absent on AArch64), it is process-wide state owned
// by the thread that ran Init, and it counts events a benchmark does not ask
// for, which crowd the processor's few counters and force multiplexing. A
// group opened per call counts exactly the calling thread, user mode only,
// and is closed when the call returns (close-on-exec meanwhile).
//
// Each timed piece is bracketed like the ticks: a reading takes the counter
// register, then one read() of every group. The full and the reduced piece
// get the same bracketing, so the reading's own user-mode instructions (and
// its ticks) fall equally on both sides of a paired sample and cancel in its
// difference; the paired differences of each count go through the robust
// mean that the ticks use.

#include <errno.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <limits>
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

// The ticks and, per event, its raw count and its group's times enabled and
// running.
struct CountReading {
  uint64_t ticks;
  uint32_t valid;  // bit e: the event's fields were read
  uint64_t value[kNumCallEvents];
  uint64_t enabled[kNumCallEvents];
  uint64_t running[kNumCallEvents];
};

// EstimatePair's source of readings: ticks, then the groups. Keeps the paired
// differences of every event; a group that cannot be read (which warns) is
// not read again.
class CountSource {
 public:
  using Reading = CountReading;

  explicit CountSource(const CallEventGroups& groups) : groups_(groups) {
    for (size_t g = 0; g < groups.num_groups(); ++g) readable_ |= 1u << g;
  }

  // Forgets the differences of the last estimate.
  void Clear() {
    ticks_.clear();
    for (size_t e = 0; e < kNumCallEvents; ++e) {
      deltas_[e].clear();
      enabled_[e] = running_[e] = 0.0;
    }
  }

  // Out of line, so that every reading runs the same instructions.
  __attribute__((noinline)) Reading Read() {
    Reading reading = {};
    reading.ticks = CounterTicks::Read();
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
    return reading;
  }
  static uint64_t Ticks(const Reading& reading) { return reading.ticks; }

  // The ticks' difference and, per event, the count between r0 and r1 less
  // that between r1 and r2 (or the reverse, so that it is first - second),
  // each scaled by its time enabled over time running. A sample in which a
  // group never ran has no count for its events (NaN).
  void Sample(const Reading& r0, const Reading& r1, const Reading& r2,
              bool first_first) {
    const int64_t d1 = static_cast<int64_t>(r1.ticks - r0.ticks);
    const int64_t d2 = static_cast<int64_t>(r2.ticks - r1.ticks);
    ticks_.push_back(first_first ? d1 - d2 : d2 - d1);
    const uint32_t valid = r0.valid & r1.valid & r2.valid;
    for (size_t e = 0; e < kNumCallEvents; ++e) {
      if (((valid >> e) & 1) == 0) {
        deltas_[e].push_back(std::numeric_limits<double>::quiet_NaN());
        continue;
      }
      double counts[2];
      const Reading* const from[2] = {&r0, &r1};
      const Reading* const to[2] = {&r1, &r2};
      bool ran = true;
      for (size_t s = 0; s < 2; ++s) {
        const uint64_t value = to[s]->value[e] - from[s]->value[e];
        const uint64_t enabled = to[s]->enabled[e] - from[s]->enabled[e];
        const uint64_t running = to[s]->running[e] - from[s]->running[e];
        enabled_[e] += static_cast<double>(enabled);
        running_[e] += static_cast<double>(running);
        if (running == 0) {
          ran = false;
        } else if (enabled == running) {
          counts[s] = static_cast<double>(value);
        } else {
          counts[s] = static_cast<double>(value) *
                      static_cast<double>(enabled) /
                      static_cast<double>(running);
        }
      }
      deltas_[e].push_back(!ran ? std::numeric_limits<double>::quiet_NaN()
                           : first_first ? counts[0] - counts[1]
                                         : counts[1] - counts[0]);
    }
  }

  // Whether the samples so far show the cost varying: judged from the counts
  // where any event was counted (interrupts do not touch user-mode counts,
  // so that the ticks' samples set apart are then interrupts), else from
  // the ticks.
  bool CostVaries(const PairSums& tick_sums, const PairEstimate& ticks,
                  double interrupt_ticks) const {
    PairSums channels[kNumCallEvents];
    uint32_t counted = 0;
    for (size_t e = 0; e < kNumCallEvents; ++e) {
      const PairEstimate count =
          CountMeans(ticks_.data(), deltas_[e].data(), ticks_.size(), ticks);
      if (count.samples == 0) continue;
      counted |= 1u << e;
      channels[e].Add(count);
    }
    return internal::CostVaries(tick_sums, channels, kNumCallEvents, counted,
                                interrupt_ticks);
  }

  // The means of the differences kept since Clear, over the samples that
  // the ticks' estimate `ticks` kept (so that the ticks and the counts of a
  // record describe the same calls), with its timed duration.
  PairCounts Counts(const PairEstimate& ticks) {
    PairCounts counts = {};
    for (size_t e = 0; e < kNumCallEvents; ++e) {
      PairEstimate& channel = counts.channel[e];
      channel =
          CountMeans(ticks_.data(), deltas_[e].data(), ticks_.size(), ticks);
      if (channel.samples == 0) continue;
      counts.valid |= 1u << e;
      counts.scale[e] =
          running_[e] > 0.0 ? std::max(enabled_[e] / running_[e], 1.0) : 1.0;
    }
    return counts;
  }

 private:
  const CallEventGroups& groups_;
  uint32_t readable_ = 0;
  std::vector<int64_t> ticks_;
  std::vector<double> deltas_[kNumCallEvents];
  double enabled_[kNumCallEvents] = {};
  double running_[kNumCallEvents] = {};
};

// MeasureShort's timing with the counts of the loop and of every piece.
class CountingShortTiming final : public CounterShortTiming {
 public:
  explicit CountingShortTiming(const CallEventGroups& groups)
      : source_(groups) {}

  PairEstimate LoopDifference(const size_t* list, size_t long_entries,
                              size_t short_entries,
                              const Params& params) override {
    source_.Clear();
    const PairEstimate ticks =
        EstimatePair(source_, ReadAll(list, long_entries),
                     ReadAll(list, short_entries), NoShift, Plan(params));
    counts_ = source_.Counts(ticks);
    return ticks;
  }

  PairEstimate PieceDifference(BenchFunc func, const uint8_t* arg,
                               const size_t* full, size_t num_full,
                               const size_t* reduced, size_t num_reduced,
                               const Params& params) override {
    source_.Clear();
    const PairEstimate ticks = EstimatePair(
        source_, CallAll(func, arg, full, num_full),
        CallAll(func, arg, reduced, num_reduced),
        ShiftCalls(func, arg, full, num_full / kWindowCalls), Plan(params));
    counts_ = source_.Counts(ticks);
    return ticks;
  }

  bool LastCounts(PairCounts* counts) override {
    *counts = counts_;
    return true;
  }

 private:
  CountSource source_;
  PairCounts counts_ = {};
};

// Whether the process has warned that no event opened.
std::atomic<bool> warned_no_events{false};

}  // namespace

void ResetCountsWarningForTest() { warned_no_events.store(false); }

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
      CountingShortTiming timing(groups);
      num_results = MeasureShortWith(timing, func, arg, inputs, num_inputs,
                                     ticks.data(), params, counts.data());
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
