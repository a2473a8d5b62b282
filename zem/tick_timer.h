#ifndef ZEM_TICK_TIMER_H_
#define ZEM_TICK_TIMER_H_

// The time base: the AArch64 virtual counter (CNTVCT_EL0), calibrated to
// seconds once per process, and an estimate of its resolution. A duration in
// ticks is the later reading minus the earlier one, modulo 2^64.

#include <stdint.h>

#include "zem/export.h"

namespace zem {
namespace platform {

// Writes "?" into the caller's 100-byte buffer and returns false: no
// processor name is available on AArch64.
ZEM_EXPORT bool GetCpuString(char* cpu100);

// Writes the empty string into the caller's 100-byte buffer and returns true:
// the counter can end a timed interval, so benchmarks can run.
ZEM_EXPORT bool HaveTimerStop(char* cpu100);

// Counter ticks per second, measured against the monotonic clock on the first
// call (which takes at least 30 ms; concurrent first callers wait for it) and
// the identical value on every later call.
ZEM_EXPORT double InvariantTicksPerSecond();

// The current reading in seconds from the counter's own origin (meant for
// differences): ReadTicks() times 1.0 / InvariantTicksPerSecond(), the
// reciprocal computed once.
ZEM_EXPORT double Now();

// The smallest step that back-to-back readings show, in ticks, as a mode of
// modes of 65,536 read pairs. May be 0 when most pairs read the same value.
// Repeats the whole work on every call.
ZEM_EXPORT uint64_t TimerResolution();

}  // namespace platform
}  // namespace zem

#endif  // ZEM_TICK_TIMER_H_
