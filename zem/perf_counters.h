#ifndef ZEM_PERF_COUNTERS_H_
#define ZEM_PERF_COUNTERS_H_

// The Linux kernel's performance counters for the calling thread, user mode
// only: a fixed catalogue of eleven events, opened in groups that the kernel
// schedules together, started, stopped and reset all at once, and read into
// snapshots scaled for the time a group was not on the hardware.
//
// Init must run once to completion before any other thread uses this header.
// The counters count the thread that ran Init and opened them, and only that
// thread can start and stop them (the kernel enables and disables a thread's
// own events): StartAll and StopAllAndReset called on any other thread warn
// and do nothing; so do they in a forked child, and on a thread that
// happens to get the ended opener's pthread_t. Once that thread has ended,
// the counters count nothing.
// Snapshots and IndexForCounter may be used from any thread after Init.

#include <stddef.h>
#include <stdint.h>

#include "zem/export.h"

namespace zem {
namespace platform {

class PerfCounters {
 public:
  enum Counter : uint32_t {
    ref_cycles = 0,
    instructions,
    branches,
    branch_mispredicts,
    bus_cycles,
    cache_refs,
    cache_misses,
    l3_load,
    l3_store,
    page_fault,
    migration
  };

  // The most counters open at once, and the length of a snapshot's values.
  static constexpr size_t kCapacity = 14;

  // Opens as many counters of the catalogue as the kernel allows, grouped,
  // and leaves them disabled at zero. False only when the kernel shows no
  // sign of performance-event support; true also when nothing opened (then
  // a later call tries again). Once counters are open: true, nothing done.
  ZEM_EXPORT static bool Init();

  // Enables every open counter; false (and no system call) when none is open.
  // Counting adds up across calls until StopAllAndReset. Ends the process if
  // the kernel refuses. On a thread other than Init's: a warning, false, and
  // nothing changes.
  ZEM_EXPORT static bool StartAll();

  // Disables every counter of the thread and sets the open ones back to zero;
  // scaling starts afresh too. Ends the process if the kernel refuses while
  // counters are open; with none open, a refusal (no performance events in
  // the kernel) is ignored. On a thread other than Init's while counters are
  // open: a warning, and nothing changes.
  ZEM_EXPORT static void StopAllAndReset();

  // Position of counter `c`'s value in a snapshot; meaningful only while `c`
  // is open. 0 for a value outside the enumeration.
  ZEM_EXPORT static size_t IndexForCounter(Counter c);

  // Takes a snapshot of every open counter, each value scaled by its group's
  // time enabled over time running since the last StopAllAndReset (or Init).
  // A group not enabled since then holds its exact count (0), scale 1.0.
  // All-zero (no valid bits, MaxScale 0.0) when no counter is open or any
  // group cannot be read, or was enabled but never ran since then. Taken
  // while StopAllAndReset runs, values may come from either side of it.
  ZEM_EXPORT PerfCounters();

  // Whether the snapshot holds a value for `c`.
  bool IsValid(Counter c) const {
    return c < 64 && ((valid_bits_ >> c) & 1) != 0;
  }
  // Scaled value of `c`; 0.0 when `c` is not valid.
  double Get(Counter c) const {
    return IsValid(c) ? scaled_values_[IndexForCounter(c)] : 0.0;
  }
  // The largest scale over all groups: at least 1.0 when values were read.
  double MaxScale() const { return max_scale_; }
  uint64_t ValidBits() const { return valid_bits_; }

 private:
  uint64_t valid_bits_;
  double max_scale_;
  double scaled_values_[kCapacity];
};

}  // namespace platform
}  // namespace zem

#endif  // ZEM_PERF_COUNTERS_H_
