#ifndef ZEM_TESTS_SUPPORT_BUSY_CASES_H_
#define ZEM_TESTS_SUPPORT_BUSY_CASES_H_

// Benchmark functions with what a real program and a real machine bring into
// the timed calls: kernel work inside the function (a system call per call, a
// sleep or a page fault every so often), rare slow calls, a signal handler
// that fires while they run, and calls of very different lengths side by
// side; and the truth a figure must match, the mean over calls timed by hand.
// For the benchmark's tests and tables in the test machine, where under
// -icount a guest nanosecond is an instruction.

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "tests/support/jump_adds.h"
#include "tests/support/varying_cost.h"
#include "zem/internal/nanobenchmark.h"

namespace zem_test {

// `input` adds (JumpAdds) and a getpid system call: kernel work in every call.
__attribute__((noinline)) inline size_t AddsAndGetpid(const void*,
                                                      size_t input) {
  syscall(SYS_getpid);
  return JumpAdds(nullptr, input);
}

// `input` adds; every 16th call of the program also sleeps for a microsecond
// (the kernel's timer slack makes it longer).
inline size_t sleep_calls = 0;
__attribute__((noinline)) inline size_t AddsSleepEvery16th(const void*,
                                                           size_t input) {
  if (++sleep_calls % 16 == 0) {
    const timespec duration = {0, 1000};
    nanosleep(&duration, nullptr);
  }
  return JumpAdds(nullptr, input);
}

// `input` adds; every 16th call of the program also touches a page of
// memory it has not touched before (a page fault: the kernel maps a zeroed
// page). FreshPages() makes every page fresh again, as the call that runs
// out of pages does (a rare slow call of its own; counted in `wraps`).
constexpr size_t kFaultPages = 16384;
struct FaultPages {
  char* base = nullptr;
  size_t next = 0, calls = 0, wraps = 0;
};
inline FaultPages fault_pages;
inline void FreshPages() {
  const size_t bytes = kFaultPages * 4096;
  if (fault_pages.base == nullptr) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    fault_pages.base = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  } else {
    madvise(fault_pages.base, bytes, MADV_DONTNEED);
  }
  fault_pages.next = 0;
}
__attribute__((noinline)) inline size_t AddsFaultEvery16th(const void*,
                                                           size_t input) {
  if (++fault_pages.calls % 16 == 0 && fault_pages.base != nullptr) {
    if (fault_pages.next == kFaultPages) {
      FreshPages();
      ++fault_pages.wraps;
    }
    *static_cast<volatile char*>(fault_pages.base + 4096 * fault_pages.next++) =
        1;
  }
  return JumpAdds(nullptr, input);
}

// `input` adds; every slow_period-th call of the program also runs
// slow_iterations iterations of four instructions (a cache refill, a rehash,
// an allocation of the program's own).
inline size_t slow_period = 1, slow_iterations = 0, rare_calls = 0;
__attribute__((noinline)) inline size_t AddsRareSlow(const void*,
                                                     size_t input) {
  if (++rare_calls % slow_period == 0) Spin4(slow_iterations);
  return JumpAdds(nullptr, input);
}
// Slow calls at `per_ms` per millisecond of calls of `adds` adds that raise
// the mean over calls by `raise` (a fraction): the period and the length of
// a slow call, for AddsRareSlow.
inline void SetRareSlow(double per_ms, double raise, size_t adds) {
  const double typical = static_cast<double>(adds) + kJumpAddsConstant;
  const double mean = typical * (1.0 + raise);
  slow_period = static_cast<size_t>(1e6 / (per_ms * mean) + 0.5);
  slow_iterations = static_cast<size_t>(
      raise * typical * static_cast<double>(slow_period) / 4.0 + 0.5);
}

// A signal handler that runs every `period_ns` of the machine's monotonic
// clock while alive (a profiler's or a runtime's timer; none for 0); its
// handler does a few dozen instructions of work.
inline volatile sig_atomic_t signals_handled = 0;
inline void HandleTimerSignal(int) {
  size_t x = 0;
  for (int i = 0; i < 16; ++i) {
    x = x * 3 + 1;
    asm volatile("" : "+r"(x));
  }
  signals_handled = signals_handled + 1;
}
class SignalEvery {
 public:
  explicit SignalEvery(long period_ns) {
    if (period_ns <= 0) return;
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = &HandleTimerSignal;
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, &previous_);
    sigevent event;
    memset(&event, 0, sizeof(event));
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    installed_ = true;
    armed_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    if (armed_) {
      const itimerspec every = {{0, period_ns}, {0, period_ns}};
      timer_settime(timer_, 0, &every, nullptr);
    }
  }
  ~SignalEvery() {
    if (armed_) timer_delete(timer_);
    if (installed_) sigaction(SIGALRM, &previous_, nullptr);
  }
  SignalEvery(const SignalEvery&) = delete;
  SignalEvery& operator=(const SignalEvery&) = delete;

 private:
  struct sigaction previous_ = {};
  timer_t timer_ = {};
  bool installed_ = false, armed_ = false;
};

// A portable CRC-32 (reflected, polynomial 0xEDB88320), a byte at a time
// from a table, over the first `input` bytes of kCrcBytes; a short input
// costs about a hundred instructions, the longest a thousand times as much.
constexpr size_t kCrcBytes = 65536;
inline uint32_t crc_table[256];
inline uint8_t crc_data[kCrcBytes];
inline void InitCrc() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crc_table[i] = c;
  }
  for (size_t i = 0; i < kCrcBytes; ++i) {
    crc_data[i] = static_cast<uint8_t>(i * 131 + 7);
  }
}
__attribute__((noinline)) inline size_t Crc32(const void*, size_t input) {
  uint32_t c = ~0u;
  for (size_t i = 0; i < input && i < kCrcBytes; ++i) {
    c = crc_table[(c ^ crc_data[i]) & 0xFF] ^ (c >> 8);
  }
  return ~c;
}

}  // namespace zem_test

#endif  // ZEM_TESTS_SUPPORT_BUSY_CASES_H_
