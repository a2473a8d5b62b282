#ifndef ZEM_INTERNAL_TICK_TIMER_H_
#define ZEM_INTERNAL_TICK_TIMER_H_

// The library's own read of the counter. Not installed.

#include <stdint.h>

#include "zem/tick_timer.h"

namespace zem {
namespace platform {

// One read of the counter, inlined at every use and without any barrier, so
// that a reading costs as little and as steadily as the processor allows.
inline uint64_t ReadTicks() {
  uint64_t ticks;
  asm volatile("mrs %0, cntvct_el0" : "=r"(ticks));
  return ticks;
}

}  // namespace platform
}  // namespace zem

#endif  // ZEM_INTERNAL_TICK_TIMER_H_
