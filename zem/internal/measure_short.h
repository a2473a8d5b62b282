#ifndef ZEM_INTERNAL_MEASURE_SHORT_H_
#define ZEM_INTERNAL_MEASURE_SHORT_H_

// The driver behind MeasureShort: per distinct input, short timed pieces cut
// from a shuffled stream of all inputs, each timed with and without that
// input's calls, the two back to back; the paired differences are averaged
// robustly. A piece's length does not grow with the number of inputs, and it
// is far shorter than the period of the kernel's timer interrupt, so an
// interrupt costs one rejected sample. Not exported, not installed.

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "zem/nanobenchmark.h"

namespace zem {
namespace internal {

// A value's cost is estimated from consecutive calls whose ticks exceed the
// resolution by this many resolutions (ticks, for a resolution of 0 or 1),
// or from kMaxBatchCalls calls.
constexpr uint64_t kBatchResolutions = 10;
constexpr uint64_t kMaxBatchCalls = uint64_t{1} << 20;

// A robust mean of paired differences in ticks.
struct PairEstimate {
  // Mean difference of the first action less the second, in ticks.
  double ticks;
  // Standard error of `ticks` (estimated from the kept samples), in ticks.
  double std_error;
  // Samples taken, and samples kept (the others were outliers).
  size_t samples, kept;
};

// Calls per timed window around one left-out call: the call, the two before
// it and the one after it in the stream.
constexpr size_t kWindowCalls = 4;
// Position of the left-out call within its window.
constexpr size_t kWindowSkip = 2;
// Longest timed piece: far below the 1-10 ms period of the kernel's timer
// interrupt, so most samples run without one.
constexpr double kMaxPieceSeconds = 50e-6;
// Paired samples per round of sampling; the rounds double up to
// kMaxPairRounds while the standard error exceeds the goal.
constexpr size_t kPairsPerRound = 16;
constexpr size_t kMaxPairRounds = 5;
// Most left-out calls per distinct input, windows per piece and entries of
// the stream (copies of the inputs beyond it are not made: windows then reuse
// occurrences).
constexpr uint64_t kMaxSkipCalls = uint64_t{1} << 20;
constexpr size_t kMaxPieceWindows = size_t{1} << 14;
constexpr size_t kMaxStreamEntries = size_t{1} << 20;

// Robust mean of `deltas` (sorted ascending in place): the narrowest window
// holding half of them, widened on each side by its width plus one tick (the
// counter's own step), and the mean of what lies inside. Outliers, such as a
// sample with a timer interrupt, fall outside. num_deltas >= 1.
PairEstimate RobustPairMean(int64_t* deltas, size_t num_deltas);

// Busy-waits `steps` steps of three instructions: the pause between samples
// that puts the start of the next sample at a different phase of the
// counter's step, so that the mean of many samples resolves less than a tick.
inline void SpinSteps(uint64_t steps) {
  asm volatile(
      "cbz %0, 2f\n"
      "1:\n\t"
      "nop\n\t"
      "subs %0, %0, #1\n\t"
      "b.ne 1b\n"
      "2:"
      : "+r"(steps)
      :
      : "cc");
}

// The readings of EstimatePair from ticks alone: `TickSource::Read()`.
template <class TickSource>
struct TicksOnly {
  using Reading = uint64_t;
  Reading Read() { return TickSource::Read(); }
  static uint64_t Ticks(Reading reading) { return reading; }
  // A paired sample's readings, taken before, between and after its two
  // actions; `first_first` when `first` ran between r0 and r1.
  void Sample(const Reading&, const Reading&, const Reading&, bool) {}
};

// Calls `action` out of line.
template <class Action>
__attribute__((noinline)) void RunAction(Action& action) {
  action();
}

// Times `first` and `second` back to back, alternating their order, in rounds
// of paired samples, until the standard error of the mean difference is at
// most `goal` of it, `max_rounds` rounds have run or the sampling has taken
// `max_ticks`; returns the robust mean of (first - second). Between two
// samples a pseudo-random pause of 0-15 steps (SpinSteps) moves the phase
// of the next one. `source.Read()` supplies the readings, three per sample,
// and `source.Sample` receives them: a source that reads other counters
// beside the ticks, once per timed piece, keeps their differences there.
template <class Source, class First, class Second>
PairEstimate EstimatePair(Source& source, First&& first, Second&& second,
                          double goal, size_t max_rounds, uint64_t max_ticks) {
  first();
  second();
  std::vector<int64_t> deltas, sorted;
  uint32_t dither = 1;
  size_t round_pairs = kPairsPerRound;
  PairEstimate estimate = {0.0, 0.0, 0, 0};
  const uint64_t start = Source::Ticks(source.Read());
  for (size_t round = 1;; ++round) {
    deltas.reserve(deltas.size() + round_pairs);
    for (size_t i = 0; i < round_pairs; ++i) {
      dither = dither * 1664525u + 1013904223u;
      SpinSteps(dither >> 28);
      // One code path for both orders, the actions called out of line, so
      // that the instructions around each action are the same in every
      // position and order: they cancel in the difference, also where the
      // source counts single instructions.
      const bool first_first = i % 2 == 0;
      const auto r0 = source.Read();
      if (first_first) {
        RunAction(first);
      } else {
        RunAction(second);
      }
      const auto r1 = source.Read();
      if (first_first) {
        RunAction(second);
      } else {
        RunAction(first);
      }
      const auto r2 = source.Read();
      const int64_t d1 =
          static_cast<int64_t>(Source::Ticks(r1) - Source::Ticks(r0));
      const int64_t d2 =
          static_cast<int64_t>(Source::Ticks(r2) - Source::Ticks(r1));
      deltas.push_back(first_first ? d1 - d2 : d2 - d1);
      source.Sample(r0, r1, r2, first_first);
    }
    sorted = deltas;
    estimate = RobustPairMean(sorted.data(), sorted.size());
    if (round >= max_rounds ||
        Source::Ticks(source.Read()) - start >= max_ticks ||
        estimate.std_error <= goal * fabs(estimate.ticks)) {
      break;
    }
    round_pairs = deltas.size();
  }
  return estimate;
}

// EstimatePair with readings from `TickSource::Read()` alone.
template <class TickSource, class First, class Second>
PairEstimate EstimatePairWith(First&& first, Second&& second, double goal,
                              size_t max_rounds, uint64_t max_ticks) {
  TicksOnly<TickSource> source;
  return EstimatePair(source, first, second, goal, max_rounds, max_ticks);
}

// Counts of other events beside the ticks of one estimate: per channel, the
// robust mean of the paired differences (first - second).
constexpr size_t kCountChannels = kNumCallEvents;
struct PairCounts {
  // Bit c: channel c has a mean.
  uint32_t valid;
  double mean[kCountChannels];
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

// The loops that pieces time: reading entries, and calling func per entry.
inline auto ReadAll(const size_t* list, size_t num_entries) {
  return [list, num_entries] {
    for (size_t i = 0; i < num_entries; ++i) {
      asm volatile("" : : "r"(list[i]));
    }
  };
}
inline auto CallAll(BenchFunc func, const uint8_t* arg, const size_t* list,
                    size_t num_entries) {
  return [func, arg, list, num_entries] {
    for (size_t i = 0; i < num_entries; ++i) func(arg, list[i]);
  };
}

// MeasureShort's figures from the counter register.
class CounterShortTiming : public ShortTiming {
 public:
  uint64_t Resolution() override;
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
  // Most rounds, and most ticks, of one estimate.
  static size_t MaxRounds(const Params& params);
  static uint64_t MaxTicks(const Params& params);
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
