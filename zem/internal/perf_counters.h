#ifndef ZEM_INTERNAL_PERF_COUNTERS_H_
#define ZEM_INTERNAL_PERF_COUNTERS_H_

// The performance counters' internals: the counter catalogue, the record of
// open groups, and the table of kernel calls that white-box tests replace
// with a scripted kernel. Not installed.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <vector>

#include "zem/perf_counters.h"

namespace zem {
namespace platform {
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

  // Whether the calling thread opened the counters. Compares the kernel's
  // process and thread ids: a pthread_t is reused by the next thread once its
  // thread ended, and is copied into a forked child.
  bool CalledByOwner() const;

  // Copies the base times of every group, consistent with each other even while
  // DisableAndReset records new ones on another thread.
  void LoadBaseTimes(GroupTimes* times) const;
  // Replaces the base times of every group; one writer at a time.
  void StoreBaseTimes(const GroupTimes* times);

  std::vector<int32_t> fds_;
  CounterBitSet valid_;
  std::vector<EventGroup> groups_;
  pid_t owner_process_ = 0;  // 0: no owner
  pid_t owner_thread_ = 0;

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

// Closes a descriptor of OpenPerfEvent; errors are ignored.
void ClosePerfEvent(int fd);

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
  int (*close)(int fd);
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

#endif  // ZEM_INTERNAL_PERF_COUNTERS_H_
