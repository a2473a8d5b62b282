#ifndef ZEM_INTERNAL_MEASURE_SHORT_H_
#define ZEM_INTERNAL_MEASURE_SHORT_H_

// The driver behind MeasureShort: per distinct input, short timed pieces cut
// from a shuffled stream of all inputs, each timed with and without that
// input's calls, the two back to back; the paired differences are averaged.
// A piece's length does not grow with the number of inputs, and it is far
// shorter than the period of the kernel's timer interrupt, so an interrupt
// costs one rejected sample. Not exported, not installed.

#include <stddef.h>
#include <stdint.h>

#include <algorithm>

#include "zem/internal/nanobenchmark.h"
#include "zem/internal/pair_sampling.h"
#include "zem/nanobenchmark.h"

namespace zem {
namespace internal {

// A value's cost is estimated from consecutive calls whose ticks exceed the
// resolution by this many of the clock's steps, or from kMaxBatchCalls calls.
constexpr uint64_t kBatchSteps = 10;
constexpr uint64_t kMaxBatchCalls = uint64_t{1} << 20;
// The calls left out per value reach at least this many of the clock's
// steps, whatever max_skip asks: less drowns in the clock's rounding.
constexpr uint64_t kMinSkipSteps = 8;

// Calls per timed window around one left-out call: the call, the two before
// it and the one after it in the stream.
constexpr size_t kWindowCalls = 4;
// Position of the left-out call within its window.
constexpr size_t kWindowSkip = 2;
// Longest timed piece: far below the 1-10 ms period of the kernel's timer
// interrupt, so most samples run without one.
constexpr double kMaxPieceSeconds = 50e-6;
// Most left-out calls per distinct input, windows per piece and entries of
// the stream (copies of the inputs beyond it are not made: windows then reuse
// occurrences).
constexpr uint64_t kMaxSkipCalls = uint64_t{1} << 20;
constexpr size_t kMaxPieceWindows = size_t{1} << 14;
constexpr size_t kMaxStreamEntries = size_t{1} << 20;

// A record stands more than this many of its standard errors above none
// (its relative error is below a third), else the call fails.
constexpr double kMinErrors = 3.0;

// Counts of other events beside the ticks of one estimate: per channel, the
// means of the paired differences (first - second).
constexpr size_t kCountChannels = kNumCallEvents;
struct PairCounts {
  // Bit c: channel c has estimates.
  uint32_t valid;
  PairEstimate channel[kCountChannels];
  // Channel c's largest scale for time its events were not counted (1.0:
  // counted throughout).
  double scale[kCountChannels];
};

// Where MeasureShort's figures come from. The library uses the counter;
// tests substitute their own.
class ShortTiming {
 public:
  virtual ~ShortTiming() = default;
  // The timer resolution in ticks.
  virtual uint64_t Resolution() = 0;
  // The clock's step.
  virtual ClockStep Step() = 0;
  // Ticks per second.
  virtual double TicksPerSecond() = 0;
  // Estimated ticks of `calls` consecutive calls func(arg, input); reports
  // nothing, also when it reads 0.
  virtual uint64_t BatchTicks(BenchFunc func, const uint8_t* arg, size_t input,
                              uint64_t calls, const Params& params) = 0;
  // Ticks of reading `long_entries` entries of `list` less those of reading
  // `short_entries` of them, in the loop that drives the calls.
  virtual PairEstimate LoopDifference(const size_t* list, size_t long_entries,
                                      size_t short_entries,
                                      const Params& params) = 0;
  // Ticks of calling func(arg, entry) for every entry of `full` less those
  // for every entry of `reduced`: one timed piece.
  virtual PairEstimate PieceDifference(BenchFunc func, const uint8_t* arg,
                                       const size_t* full, size_t num_full,
                                       const size_t* reduced,
                                       size_t num_reduced,
                                       const Params& params) = 0;
  // The counts beside the ticks of the last LoopDifference or
  // PieceDifference; false when this timing counts nothing else.
  virtual bool LastCounts(PairCounts*) { return false; }
};

// The loops that pieces time (zem/call_loops.cc): reading entries, and
// calling func per entry; per entry they differ by the call alone.
inline auto ReadAll(const size_t* list, size_t num_entries) {
  return [list, num_entries] {
    zem_read_entries(nullptr, nullptr, list, num_entries);
  };
}
inline auto CallAll(BenchFunc func, const uint8_t* arg, const size_t* list,
                    size_t num_entries) {
  return [func, arg, list, num_entries] {
    zem_call_entries(func, arg, list, num_entries);
  };
}
// The untimed calls before a sample of a piece of `windows` windows: the
// first r % (windows + 1) entries of `list`, at most a window's worth per
// window. The pair's count of calls then varies by up to a seventh, and over
// the samples of a piece the drift of the calls' count against the samples'
// own period spans about a piece; it costs a fourteenth of the pairs' time.
inline auto ShiftCalls(BenchFunc func, const uint8_t* arg, const size_t* list,
                       size_t windows) {
  return [func, arg, list, windows](uint32_t r) {
    zem_call_entries(func, arg, list, r % (windows + 1));
  };
}

// MeasureShort's figures from the counter register.
class CounterShortTiming : public ShortTiming {
 public:
  uint64_t Resolution() override;
  ClockStep Step() override;
  double TicksPerSecond() override;
  uint64_t BatchTicks(BenchFunc func, const uint8_t* arg, size_t input,
                      uint64_t calls, const Params& params) override;
  PairEstimate LoopDifference(const size_t* list, size_t long_entries,
                              size_t short_entries,
                              const Params& params) override;
  PairEstimate PieceDifference(BenchFunc func, const uint8_t* arg,
                               const size_t* full, size_t num_full,
                               const size_t* reduced, size_t num_reduced,
                               const Params& params) override;

 protected:
  // How every paired estimate of a call with `params` samples.
  static PairPlan Plan(const Params& params);
};

// The body of MeasureShort, with its figures taken from `timing`. With
// `counts` (room for as many records as `results`), also the counts of one
// call per value from timing.LastCounts, by the same differences: a channel
// is valid for a value when the loop's estimate and every piece of the value
// had it.
size_t MeasureShortWith(ShortTiming& timing, BenchFunc func, const uint8_t* arg,
                        const size_t* inputs, size_t num_inputs,
                        Result* results, const Params& params,
                        CallCounts* counts = nullptr);

// Lets the next MeasureShortCounts that opens no event warn again. For tests
// only.
void ResetCountsWarningForTest();

}  // namespace internal
}  // namespace zem

#endif  // ZEM_INTERNAL_MEASURE_SHORT_H_
