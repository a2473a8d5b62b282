#include "zem/perf_counters.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "zem/error_report.h"
#include "zem/internal/perf_counters.h"

namespace zem {
namespace platform {
namespace internal {

// Opening order; see the header. Types and configs are those of the kernel's
// event ABI; for PERF_TYPE_HW_CACHE the config is cache + 256 * operation +
// 65536 * result.
// clang-format off
const CounterDesc kCounterCatalogue[kNumCounters] = {
  // config  type           counter                             kernel event
  {9,      kTypeHardware, PerfCounters::ref_cycles},          // REF_CPU_CYCLES
  {1,      kTypeHardware, PerfCounters::instructions},        // INSTRUCTIONS
  {2,      kTypeSoftware, PerfCounters::page_fault},          // PAGE_FAULTS
  {0x002,  kTypeHwCache,  PerfCounters::l3_load},             // LL, READ, ACCESS
  {0x102,  kTypeHwCache,  PerfCounters::l3_store},            // LL, WRITE, ACCESS
  {4,      kTypeHardware, PerfCounters::branches},            // BRANCH_INSTRUCTIONS
  {5,      kTypeHardware, PerfCounters::branch_mispredicts},  // BRANCH_MISSES
  {6,      kTypeHardware, PerfCounters::bus_cycles},          // BUS_CYCLES
  {4,      kTypeSoftware, PerfCounters::migration},           // CPU_MIGRATIONS
  {2,      kTypeHardware, PerfCounters::cache_refs},          // CACHE_REFERENCES
  {3,      kTypeHardware, PerfCounters::cache_misses},        // CACHE_MISSES
};
// clang-format on

uint64_t counter_indices[64] = {};

namespace {

// Printed names, indexed by PerfCounters::Counter.
constexpr const char* kCounterNames[kNumCounters] = {
    "ref_cycles", "instructions", "branches",     "branch_mispredicts",
    "bus_cycles", "cache_refs",   "cache_misses", "l3_load",
    "l3_store",   "page_fault",   "migration",
};

// The kernel's event attribute record (perf_event_attr) as of its 144-byte
// revision. The cross sysroot's header describes an older, shorter one; the
// kernel accepts a longer record as long as the bytes it does not know are 0.
struct PerfEventAttr {
  uint32_t type;
  uint32_t size;
  uint64_t config;
  uint64_t sample_period;
  uint64_t sample_type;
  uint64_t read_format;
  uint64_t flags;    // bit field: disabled, inherit, pinned, exclusive, ...
  uint8_t rest[96];  // wakeup_events onwards; all 0 here
};
static_assert(sizeof(PerfEventAttr) == 144, "kernel record size");
static_assert(offsetof(PerfEventAttr, type) == 0, "type");
static_assert(offsetof(PerfEventAttr, size) == 4, "size");
static_assert(offsetof(PerfEventAttr, config) == 8, "config");
static_assert(offsetof(PerfEventAttr, read_format) == 32, "read_format");
static_assert(offsetof(PerfEventAttr, flags) == 40, "flag word");

// PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING |
// PERF_FORMAT_GROUP: one record per group, the two times, then the values.
constexpr uint64_t kReadFormat = 1 | 2 | 8;
// Flag bits exclude_kernel (5) and exclude_hv (6): user mode only. Disabled,
// inherit, pinned and exclusive stay 0.
constexpr uint64_t kUserModeOnly = (1u << 5) | (1u << 6);

constexpr long kPerfEventOpenSyscall = 241;  // AArch64
#ifdef __NR_perf_event_open
static_assert(__NR_perf_event_open == kPerfEventOpenSyscall, "syscall number");
#endif

constexpr int kMaxOpenCalls = 10;
// PERF_FLAG_FD_CLOEXEC: the descriptors do not survive into executed
// programs, where they would keep counting this thread for nobody.
constexpr unsigned long kOpenFlags = 8;

int RealPerfEventOpen(const void* attr, pid_t pid, int cpu, int group_fd,
                      unsigned long flags) {
  return static_cast<int>(
      syscall(kPerfEventOpenSyscall, attr, pid, cpu, group_fd, flags));
}
ssize_t RealRead(int fd, void* buffer, size_t bytes) {
  return ::read(fd, buffer, bytes);
}
int RealIoctl(int fd, unsigned long request, unsigned long arg) {
  return ::ioctl(fd, request, arg);
}
// The two options used take no further arguments; the unused ones are 0.
int RealPrctl(int option) { return ::prctl(option, 0, 0, 0, 0); }
int RealStat(const char* path) {
  struct stat status;
  return ::stat(path, &status);
}

int RealClose(int fd) { return ::close(fd); }

constexpr KernelCalls kRealKernel = {&RealPerfEventOpen, &RealRead, &RealIoctl,
                                     &RealPrctl,         &RealStat, &RealClose};
const KernelCalls* kernel = &kRealKernel;

}  // namespace
}  // namespace internal

namespace {

// The kernel calls as this file writes them; all go through the installed
// KernelCalls.
int prctl(int option) { return internal::kernel->prctl(option); }
int ioctl(int fd, unsigned long request, unsigned long arg) {
  return internal::kernel->ioctl(fd, request, arg);
}
ssize_t read(int fd, void* buffer, size_t bytes) {
  return internal::kernel->read(fd, buffer, bytes);
}

constexpr const char kParanoidPath[] = "/proc/sys/kernel/perf_event_paranoid";

// Attempts per group record; short reads and interruptions both use one up.
constexpr int kMaxReadAttempts = 10;

}  // namespace

namespace internal {

const char* CounterName(uint32_t c) {
  return c < kNumCounters ? kCounterNames[c] : "unknown";
}

PerfEventSet& GetPerfEventSet() {
  static PerfEventSet* const set = new PerfEventSet();
  return *set;
}

int OpenPerfEvent(const CounterDesc& desc, int group_fd) {
  PerfEventAttr attr;
  memset(&attr, 0, sizeof(attr));
  attr.type = desc.type;
  attr.size = sizeof(attr);
  attr.config = desc.config;
  attr.read_format = kReadFormat;
  attr.flags = kUserModeOnly;
  for (int call = 0; call < kMaxOpenCalls; ++call) {
    // pid 0, cpu -1: the calling thread on any processor.
    const int fd = kernel->perf_event_open(&attr, 0, -1, group_fd, kOpenFlags);
    if (fd != -1) return fd;
    if (errno != EINTR) return -1;
  }
  // The caller reports errno: keep the one of the last call.
  const int error = errno;
  Warn(__FILE__, __LINE__, "perf_event_open retries were insufficient.");
  errno = error;
  return -1;
}

void ClosePerfEvent(int fd) { (void)kernel->close(fd); }

bool PerfEventSet::CalledByOwner() const {
  return owner_thread_ == gettid() && owner_process_ == getpid();
}

void PerfEventSet::OpenAll() {
  owner_process_ = getpid();
  owner_thread_ = gettid();
  groups_.push_back(EventGroup());
  fds_.reserve(PerfCounters::kCapacity);
  for (const CounterDesc& desc : kCounterCatalogue) {
    if (groups_.back().num_events >= kMaxEventsPerGroup) {
      groups_.push_back(EventGroup());
    }
    int fd = OpenPerfEvent(desc, groups_.back().leader_fd);
    if (fd < 0) {
      // The kernel may refuse the event as a member of this group yet accept
      // it alone; then it leads a group of its own.
      fd = OpenPerfEvent(desc, -1);
      if (fd < 0) {
        const int error = errno;
        Warn(__FILE__, __LINE__, "perf_event_open %d errno %d for counter %s.",
             fd, error, CounterName(desc.counter));
        continue;
      }
      if (groups_.back().num_events != 0) groups_.push_back(EventGroup());
    }
    EventGroup& group = groups_.back();
    if (group.leader_fd == -1) {
      group.leader_fd = fd;
      if (desc.type == kTypeSoftware) {
        Warn(__FILE__, __LINE__, "SW event %s should not be leader.",
             CounterName(desc.counter));
      }
    }
    counter_indices[desc.counter] = fds_.size();
    group.num_events += 1;
    valid_.Set(desc.counter);
    fds_.push_back(fd);
  }

  size_t num_valid = 0;
  if (fds_.empty()) {
    ZEM_ASSERT(groups_.size() == 1);
    ZEM_ASSERT(groups_.back().num_events == 0);
    ZEM_ASSERT(groups_.back().leader_fd == -1);
    groups_.clear();
  } else {
    for (const EventGroup& group : groups_) {
      ZEM_ASSERT(group.leader_fd >= 0);
      ZEM_ASSERT(0 != group.num_events &&
                 group.num_events <= kMaxEventsPerGroup);
      num_valid += group.num_events;
    }
  }
  ZEM_ASSERT(num_valid == fds_.size());
  ZEM_ASSERT(num_valid == valid_.Count());
  ZEM_ASSERT(num_valid <= PerfCounters::kCapacity);

  if (num_valid != 0) {
    DisableAndReset();
  } else {
    Warn(__FILE__, __LINE__, "No valid counters found.");
  }
}

void PerfEventSet::DisableAndReset() {
  if (fds_.empty()) {
    // Nothing to stop. Kernels without performance events (and user-mode
    // emulators) refuse the request; that is no reason to end the process.
    (void)prctl(31);  // PR_TASK_PERF_EVENTS_DISABLE
    return;
  }
  ZEM_ASSERT(prctl(31) == 0);  // PR_TASK_PERF_EVENTS_DISABLE
  // Each descriptor by itself (PERF_EVENT_IOC_RESET, argument 0), so members
  // are reset as well as leaders. The request is written out so that a
  // failure names it exactly.
  for (const int32_t fd : fds_) {
    // clang-format off
    ZEM_ASSERT(ioctl(fd, (((0U) << (((0 + 8) + 8) + 14)) | ((('$')) << (0 + 8)) | (((3)) << 0) | ((0) << ((0 + 8) + 8))), 0) == 0);
    // clang-format on
  }
  // The reset zeroes the counts but not the times, which keep adding up from
  // the opening; the times now (standing still while disabled) are where
  // scaling starts. A group that cannot be read gets base times that no later
  // record can reach, so its snapshots are all-zero.
  GroupTimes times[PerfCounters::kCapacity];
  for (size_t g = 0; g < groups_.size(); ++g) {
    uint64_t record[3 + kMaxEventsPerGroup];
    if (ReadGroupRecord(groups_[g], record)) {
      times[g].enabled = record[1];
      times[g].running = record[2];
    } else {
      times[g].enabled = times[g].running = ~uint64_t{0};
    }
  }
  StoreBaseTimes(times);
}

// A sequence lock with a single writer: the count is odd while the writer
// stores. Every word is atomic; the writer's release stores of the times come
// after its odd count, so a reader whose acquire loads see any new time also
// sees the count changed afterwards, and reads again.
void PerfEventSet::StoreBaseTimes(const GroupTimes* times) {
  const uint32_t sequence = base_sequence_.load(std::memory_order_relaxed);
  base_sequence_.store(sequence + 1, std::memory_order_relaxed);
  for (size_t g = 0; g < PerfCounters::kCapacity; ++g) {
    base_enabled_[g].store(times[g].enabled, std::memory_order_release);
    base_running_[g].store(times[g].running, std::memory_order_release);
  }
  base_sequence_.store(sequence + 2, std::memory_order_release);
}

void PerfEventSet::LoadBaseTimes(GroupTimes* times) const {
  for (;;) {
    const uint32_t before = base_sequence_.load(std::memory_order_acquire);
    for (size_t g = 0; g < groups_.size(); ++g) {
      times[g].enabled = base_enabled_[g].load(std::memory_order_acquire);
      times[g].running = base_running_[g].load(std::memory_order_acquire);
    }
    if ((before & 1) == 0 &&
        base_sequence_.load(std::memory_order_relaxed) == before) {
      return;
    }
  }
}

bool ReadGroupRecord(const EventGroup& group, uint64_t* record) {
  // nr, time_enabled, time_running, then one value per event, leader first.
  const size_t size = (3 + group.num_events) * sizeof(uint64_t);
  size_t pos = 0;
  for (int attempts = kMaxReadAttempts; attempts > 0 && pos != size;
       --attempts) {
    errno = 0;  // a read of 0 bytes sets none
    const ssize_t got = read(group.leader_fd,
                             reinterpret_cast<char*>(record) + pos, size - pos);
    if (got > 0) {
      pos += static_cast<size_t>(got);
      ZEM_ASSERT(pos <= size);
    } else if (errno != EINTR) {
      Warn(__FILE__, __LINE__, "perf read() failed, errno %d.", errno);
      return false;
    }
  }
  if (pos != size) {
    Warn(__FILE__, __LINE__, "perf read() wanted %d bytes, got %d.",
         static_cast<int>(size), static_cast<int>(pos));
    return false;
  }
  // A record for another number of events than the group holds cannot be
  // assigned to counters (and its values would not fit).
  if (record[0] != group.num_events) {
    Warn(__FILE__, __LINE__, "perf read() got %d values, wanted %d.",
         static_cast<int>(record[0]), static_cast<int>(group.num_events));
    return false;
  }
  return true;
}

const KernelCalls* SetKernelCallsForTest(const KernelCalls* calls) {
  const KernelCalls* previous = kernel;
  kernel = calls != nullptr ? calls : &kRealKernel;
  return previous;
}

void ResetPerfStateForTest() {
  PerfEventSet& set = GetPerfEventSet();
  set.fds_.clear();
  set.groups_.clear();
  set.valid_ = CounterBitSet();
  set.owner_process_ = 0;
  set.owner_thread_ = 0;
  const GroupTimes zero_times[PerfCounters::kCapacity];
  set.StoreBaseTimes(zero_times);
  memset(counter_indices, 0, sizeof(counter_indices));
}

}  // namespace internal

bool PerfCounters::Init() {
  internal::PerfEventSet& set = internal::GetPerfEventSet();
  if (!set.fds_.empty()) return true;
  // Only the file's existence matters: it is there when the kernel was built
  // with performance events.
  if (internal::kernel->stat(kParanoidPath) != 0) {
    Warn(__FILE__, __LINE__,
         "This Linux does not support perf counters. The program will"
         "continue, but counters will return zero.");
    return false;
  }
  set.OpenAll();
  return true;
}

bool PerfCounters::StartAll() {
  const internal::PerfEventSet& set = internal::GetPerfEventSet();
  if (set.fds_.empty()) return false;
  // The request reaches the calling thread's events only.
  if (!set.CalledByOwner()) {
    Warn(__FILE__, __LINE__,
         "StartAll on a thread that did not open the counters: nothing done.");
    return false;
  }
  ZEM_ASSERT(prctl(32) == 0);  // PR_TASK_PERF_EVENTS_ENABLE
  return true;
}

void PerfCounters::StopAllAndReset() {
  internal::PerfEventSet& set = internal::GetPerfEventSet();
  if (!set.fds_.empty() && !set.CalledByOwner()) {
    Warn(__FILE__, __LINE__,
         "StopAllAndReset on a thread that did not open the counters: "
         "nothing done.");
    return;
  }
  set.DisableAndReset();
}

size_t PerfCounters::IndexForCounter(Counter c) {
  return c < internal::kNumCounters ? internal::counter_indices[c] : 0;
}

PerfCounters::PerfCounters() {
  // The all-zero snapshot: the start, and the answer to any failure (values
  // are all or nothing).
  const auto zero = [this] {
    valid_bits_ = 0;
    max_scale_ = 0.0;
    memset(scaled_values_, 0, sizeof(scaled_values_));
  };
  zero();
  const internal::PerfEventSet& set = internal::GetPerfEventSet();
  if (set.valid_.bits == 0) return;

  internal::GroupTimes base[kCapacity];
  set.LoadBaseTimes(base);
  max_scale_ = 1.0;
  double* out = scaled_values_;
  for (size_t g = 0; g < set.groups_.size(); ++g) {
    const internal::EventGroup& group = set.groups_[g];
    uint64_t record[3 + internal::kMaxEventsPerGroup];
    if (!internal::ReadGroupRecord(group, record)) {
      zero();
      return;
    }
    // The times since the last reset. Times behind the base belong to no
    // interval (the base is unknown): no values.
    if (record[1] < base[g].enabled || record[2] < base[g].running) {
      zero();
      return;
    }
    const uint64_t time_enabled = record[1] - base[g].enabled;
    const uint64_t time_running = record[2] - base[g].running;
    // Not enabled since the reset: the counts are exact (zero). Enabled but
    // never scheduled: nothing to scale.
    double scale = 1.0;
    if (time_enabled != 0) {
      if (time_running == 0) {
        zero();
        return;
      }
      scale =
          static_cast<double>(time_enabled) / static_cast<double>(time_running);
    }
    for (size_t i = 0; i < group.num_events; ++i) {
      out[i] = scale * static_cast<double>(record[3 + i]);
    }
    out += group.num_events;
    if (!(max_scale_ > scale)) max_scale_ = scale;
  }
  valid_bits_ = set.valid_.bits;
}

}  // namespace platform
}  // namespace zem
