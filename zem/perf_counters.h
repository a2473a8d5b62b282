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
// and do nothing. Once that thread has ended, the counters count nothing.
// Snapshots and IndexForCounter may be used from any thread after Init.

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <vector>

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

namespace internal {

// The most events in one group.
constexpr size_t kMaxEventsPerGroup = 14;

// One entry of the counter catalogue: the kernel event behind a counter.
struct CounterDesc {
  uint64_t config;
  uint32_t type;
  uint32_t counter;  // a PerfCounters::Counter
};

// Linux performance-event types used by the catalogue.
constexpr uint32_t kTypeHardware = 0;
constexpr uint32_t kTypeSoftware = 1;
constexpr uint32_t kTypeHwCache = 3;

constexpr size_t kNumCounters = 11;

// The catalogue in the order of opening, which decides the group leaders and
// every counter's position.
extern const CounterDesc kCounterCatalogue[kNumCounters];

// Printed name of `c`; "unknown" for a value outside the enumeration.
const char* CounterName(uint32_t c);

// One bit per counter.
struct CounterBitSet {
  uint64_t bits = 0;
  void Set(uint32_t c) { bits |= uint64_t{1} << c; }
  bool Get(uint32_t c) const { return c < 64 && ((bits >> c) & 1) != 0; }
  size_t Count() const {
    return static_cast<size_t>(__builtin_popcountll(bits));
  }
};

// Events that the kernel schedules together; the leader is read for all.
struct EventGroup {
  uint64_t num_events = 0;
  int32_t leader_fd = -1;
};

// A group's time enabled and time running (nanoseconds since it opened).
struct GroupTimes {
  uint64_t enabled = 0;
  uint64_t running = 0;
};

// The process-wide record of open counters. After Init: the groups' event
// counts add up to fds_.size() == valid_.Count() <= kCapacity, each group has
// 1 to kMaxEventsPerGroup events, and a group's events are consecutive in
// fds_. Descriptors are never closed.
class PerfEventSet {
 public:
  // Opens the catalogue into groups (steps of Init after the support probe),
  // checks the invariants, and leaves what opened disabled at zero. Warns
  // about every counter that did not open, and when none did. Records the
  // calling thread as the owner.
  void OpenAll();

  // Disables every counter of the thread, then resets each open descriptor
  // and records every group's times as the new base for scaling. Ends the
  // process if the disable or a reset fails while counters are open; a group
  // whose times cannot be read warns, and snapshots are all-zero until the
  // next reset. Only one thread at a time (Init's, or the owner).
  void DisableAndReset();

  // Whether the calling thread opened the counters.
  bool CalledByOwner() const { return pthread_equal(pthread_self(), owner_); }

  // Copies the base times of every group, consistent with each other even while
  // DisableAndReset records new ones on another thread.
  void LoadBaseTimes(GroupTimes* times) const;
  // Replaces the base times of every group; one writer at a time.
  void StoreBaseTimes(const GroupTimes* times);

  std::vector<int32_t> fds_;
  CounterBitSet valid_;
  std::vector<EventGroup> groups_;
  pthread_t owner_{};

 private:
  // Group g's base times, written under a sequence count (odd while a writer
  // is at work) so that readers on other threads see one whole set.
  std::atomic<uint64_t> base_enabled_[PerfCounters::kCapacity] = {};
  std::atomic<uint64_t> base_running_[PerfCounters::kCapacity] = {};
  std::atomic<uint32_t> base_sequence_{0};
};

// Reads the record of `group` (nr, time enabled, time running, then the
// values) into `record`, which holds 3 + kMaxEventsPerGroup words; retries
// interruptions and short reads, 10 reads in all. Warns and returns false on
// failure; ends the process if the kernel delivers more than asked for.
bool ReadGroupRecord(const EventGroup& group, uint64_t* record);

// The single PerfEventSet, created empty on first use and never freed.
PerfEventSet& GetPerfEventSet();

// Entry c: position of counter c's descriptor in fds_ and of its value in a
// snapshot. Written by Init for the counters it opens; zero otherwise.
extern uint64_t counter_indices[64];

// Opens the event of `desc` for the calling thread, user mode only, in the
// group led by `group_fd` (-1: as a new leader). Retries interrupted calls,
// 10 calls in all. Returns the descriptor or -1 (errno from the last call).
int OpenPerfEvent(const CounterDesc& desc, int group_fd);

// The kernel calls of this subsystem. The real ones are the default; white-box
// tests install scripted ones. Each follows the kernel's convention: -1 and
// errno on failure.
struct KernelCalls {
  int (*perf_event_open)(const void* attr, pid_t pid, int cpu, int group_fd,
                         unsigned long flags);
  ssize_t (*read)(int fd, void* buffer, size_t bytes);
  int (*ioctl)(int fd, unsigned long request, unsigned long arg);
  int (*prctl)(int option);
  int (*stat)(const char* path);  // 0 when the path exists
};

// Installs `calls` (null: the real ones) and returns the previous set. For
// tests only, while no other thread uses this subsystem.
const KernelCalls* SetKernelCallsForTest(const KernelCalls* calls);

// Returns the state to empty, as after load (descriptors are not closed). For
// tests only.
void ResetPerfStateForTest();

}  // namespace internal
}  // namespace platform
}  // namespace zem

#endif  // ZEM_PERF_COUNTERS_H_
