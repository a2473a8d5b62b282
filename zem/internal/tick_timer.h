#ifndef ZEM_INTERNAL_TICK_TIMER_H_
#define ZEM_INTERNAL_TICK_TIMER_H_

// The library's own read of the counter, and the calibration against the
// monotonic clock with its sources as a seam for tests. Not installed.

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

namespace internal {

// One reading of the counter between two readings of the monotonic clock
// (nanoseconds): the counter's reading was taken at some instant of
// [before, after].
struct Bracket {
  int64_t before;
  uint64_t ticks;
  int64_t after;
};

template <class Source>
Bracket ReadBracket() {
  Bracket b;
  b.before = Source::Nanos();
  b.ticks = Source::Ticks();
  b.after = Source::Nanos();
  return b;
}

// The narrowest of `count` brackets read back to back, the first of them
// `first`: a reading that was delayed (the thread preempted, a slow read)
// widens its bracket, and a narrower one of the others is kept.
template <class Source>
Bracket NarrowestBracket(Bracket first, int count) {
  for (int i = 1; i < count; ++i) {
    const Bracket b = ReadBracket<Source>();
    if (b.after - b.before < first.after - first.before) first = b;
  }
  return first;
}

// Counter ticks per second against the monotonic clock: the largest rate of
// three windows of at least 10 ms each. Each end of a window is the narrowest
// of kBracketsPerEnd brackets (clock, counter, clock), and a window's rate is
// its ticks over the widest span its brackets allow (the first one's first
// clock reading to the last one's last): a delayed reading widens that span
// and can only lower the rate, never raise it. The end brackets are read
// from the first clock reading at or past the start's first plus 10 ms, so
// every window divides by at least 10 ms. `Source` supplies Nanos() (the
// monotonic clock, signed 64-bit nanoseconds) and Ticks() (the counter).
constexpr int kBracketsPerEnd = 8;
template <class Source>
double MeasureTicksPerSecondWith() {
  constexpr int kWindows = 3;
  constexpr int64_t kWindowNanos = 10 * 1000 * 1000;
  double best = 0.0;
  for (int window = 0; window < kWindows; ++window) {
    const Bracket start =
        NarrowestBracket<Source>(ReadBracket<Source>(), kBracketsPerEnd);
    const int64_t deadline = start.before + kWindowNanos;
    Bracket end;
    do {
      end = ReadBracket<Source>();
    } while (end.before < deadline);
    end = NarrowestBracket<Source>(end, kBracketsPerEnd);
    const double elapsed_seconds =
        static_cast<double>(end.after - start.before) / 1e9;
    const double rate =
        static_cast<double>(end.ticks - start.ticks) / elapsed_seconds;
    best = best > rate ? best : rate;
  }
  return best;
}

}  // namespace internal
}  // namespace zem

#endif  // ZEM_INTERNAL_TICK_TIMER_H_
