#ifndef ZEM_INTERNAL_MEASURE_SHORT_H_
#define ZEM_INTERNAL_MEASURE_SHORT_H_

// The driver behind MeasureShort: per distinct input, short timed pieces cut
// from a shuffled stream of all inputs, each timed with and without that
// input's calls, the two back to back beside the loop's own cost; the
// paired differences are judged (zem/internal/pair_estimate.h). A piece's
// length does not grow with the number of inputs, and it is far shorter
// than the period of the kernel's timer interrupt, so an interrupt costs one
// sample. Not exported, not installed.

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "zem/internal/nanobenchmark.h"
#include "zem/internal/pair_estimate.h"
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
// interrupt, and short enough that a clock which follows a busy host (and
// is interrupted more than once per millisecond) lengthens fewer than one
// sample in sixteen.
constexpr double kMaxPieceSeconds = 15e-6;
// Most left-out calls per distinct input, windows per piece and entries of
// the stream (copies of the inputs beyond it are not made: windows then reuse
// occurrences).
constexpr uint64_t kMaxSkipCalls = uint64_t{1} << 20;
constexpr size_t kMaxPieceWindows = size_t{1} << 14;
constexpr size_t kMaxStreamEntries = size_t{1} << 20;
// Most entries of one value's pieces: beyond, fewer pieces, sampled more
// often each.
constexpr size_t kMaxPieceEntries = size_t{1} << 17;
// A window's neighbours are the stream's entries around the value's
// occurrence that cost at most this many times its own (longer ones are
// passed over), so that a short input beside far longer ones keeps the
// precision it has alone.
constexpr double kMaxNeighbourCost = 16.0;

// A record stands more than this many of its standard errors above none
// (its relative error is below a third), else the call fails.
constexpr double kMinErrors = 3.0;

// One timed piece of a value: the calls with the value's (`full`) and
// without them (`reduced`).
struct PieceLists {
  const size_t* full;
  size_t num_full;
  const size_t* reduced;
  size_t num_reduced;
};

// The stream of all inputs (zem/short_pieces.cc): copies of the inputs (of
// the one value, when all are equal), as many as left-out calls ask for,
// within kMaxStreamEntries unless the inputs alone are longer; shuffled.
std::vector<size_t> BuildStream(const size_t* inputs, size_t num_inputs,
                                bool one_value, uint64_t copies_wanted);

// Where each distinct value occurs in the stream: the positions of value i
// are positions[first[i], first[i + 1]), ascending; value_of[p] is the index
// of the value at position p. `distinct`: the values, ascending.
struct StreamIndex {
  std::vector<size_t> first, positions, value_of;
};
StreamIndex IndexStream(const std::vector<size_t>& stream,
                        const std::vector<size_t>& distinct);

// Per value, the mean cost of the stream's entries that may neighbour it
// (those of at most kMaxNeighbourCost times its cost, cost[i] ticks a call
// of value i), by their share of the stream.
std::vector<double> NeighbourCosts(const std::vector<double>& cost,
                                   const StreamIndex& index);

// The left-out calls of one value in `pieces` timed pieces of `windows`
// windows each: at least `wanted` of them in the fewest pieces of at most
// `max_piece_ticks` each, a window taking `window_ticks`.
struct PieceShape {
  uint64_t windows, pieces;
};
PieceShape ShapePieces(uint64_t wanted, double window_ticks,
                       double max_piece_ticks);

// The pieces of value i in the shape asked for (at most kMaxPieceEntries
// entries in all: beyond, fewer pieces). Each window is an occurrence of the
// value in the stream with kWindowSkip neighbours before it and the rest
// after it, the nearest entries that may neighbour it (NeighbourCosts); the
// reduced piece leaves the occurrence out. Successive windows take
// successive occurrences and wrap around the stream. `one_value`: every
// call of the pieces is of the value.
struct ValuePieces {
  std::vector<size_t> full, reduced;
  std::vector<PieceLists> lists;
  bool one_value;
};
ValuePieces BuildPieces(const std::vector<size_t>& stream,
                        const StreamIndex& index,
                        const std::vector<double>& cost, size_t i,
                        const PieceShape& shape);

// Where MeasureShort's figures come from. The library uses the counter;
// tests substitute their own.
class ShortTiming {
 public:
  virtual ~ShortTiming() = default;
  // The timer resolution in ticks.
  virtual uint64_t Resolution() = 0;
  // The clock's step and its interruptions.
  virtual ClockStep Step() = 0;
  virtual ClockInterruptions Interruptions() = 0;
  // Ticks per second.
  virtual double TicksPerSecond() = 0;
  // Estimated ticks of `calls` consecutive calls func(arg, input); reports
  // nothing, also when it reads 0.
  virtual uint64_t BatchTicks(BenchFunc func, const uint8_t* arg, size_t input,
                              uint64_t calls, const Params& params) = 0;
  // The samples of one value's `pieces`, each sample one piece: the ticks of
  // calling func(arg, entry) for every entry of its full list less those for
  // its reduced list, net of the loop's own cost for as many entries, until
  // the sampling that `params` asks for is done (JudgeSamples with `judge`
  // says when it is precise enough); with the counts of other events where
  // this timing reads them.
  virtual void SampleLeftOut(BenchFunc func, const uint8_t* arg,
                             const PieceLists* pieces, size_t num_pieces,
                             const JudgeContext& judge, const Params& params,
                             SampleSeries* series) = 0;
};

// The arms of a value's pieces for SampleArms: each piece's lists called and
// read by the loops that pieces time (zem/call_loops.cc), which per entry
// differ by the call alone; and before each sample, untimed calls of the
// first r % (windows + 1) entries of its full list, at most a window's worth
// per window (the pair's count of calls then varies by up to a seventh, and
// over the samples the drift of the calls' count against the samples' own
// period spans about a piece; it costs a fourteenth of the pairs' time).
class PieceArms {
 public:
  PieceArms(BenchFunc func, const uint8_t* arg, const PieceLists* pieces,
            size_t num_pieces);
  // The arms point into the object's own runs.
  PieceArms(const PieceArms&) = delete;
  PieceArms& operator=(const PieceArms&) = delete;
  const Arm* arms() const { return arms_.data(); }
  size_t size() const { return arms_.size(); }

 private:
  struct ListRun {
    BenchFunc func;
    const uint8_t* arg;
    const size_t* list;
    size_t num_entries;
  };
  static void Call(void* run);
  static void Read(void* run);
  static void Shift(void* run, uint32_t r);
  std::vector<ListRun> runs_;
  std::vector<Arm> arms_;
};

// SampleLeftOut with readings from `source`.
template <class Source>
void SamplePieces(Source& source, BenchFunc func, const uint8_t* arg,
                  const PieceLists* pieces, size_t num_pieces,
                  const PairPlan& plan, const JudgeContext& judge,
                  SampleSeries* series) {
  const PieceArms arms(func, arg, pieces, num_pieces);
  SampleArms(source, arms.arms(), arms.size(), plan, judge, series);
}

// MeasureShort's figures from the counter register.
class CounterShortTiming : public ShortTiming {
 public:
  uint64_t Resolution() override;
  ClockStep Step() override;
  ClockInterruptions Interruptions() override;
  double TicksPerSecond() override;
  uint64_t BatchTicks(BenchFunc func, const uint8_t* arg, size_t input,
                      uint64_t calls, const Params& params) override;
  void SampleLeftOut(BenchFunc func, const uint8_t* arg,
                     const PieceLists* pieces, size_t num_pieces,
                     const JudgeContext& judge, const Params& params,
                     SampleSeries* series) override;

 protected:
  // How every value of a call with `params` samples.
  static PairPlan Plan(const Params& params);
};

// The body of MeasureShort, with its figures taken from `timing`. With
// `counts` (room for as many records as `results`), also the counts of one
// call per value from the series' count channels, by the same judgement: a
// channel is valid for a value when every sample had it. `exact`: the
// channels whose counts are exact (see JudgeContext).
size_t MeasureShortWith(ShortTiming& timing, BenchFunc func, const uint8_t* arg,
                        const size_t* inputs, size_t num_inputs,
                        Result* results, const Params& params,
                        CallCounts* counts = nullptr, uint32_t exact = 0);

// Lets the next MeasureShortCounts that opens no event, or not all, warn
// again. For tests only.
void ResetCountsWarningForTest();

}  // namespace internal
}  // namespace zem

#endif  // ZEM_INTERNAL_MEASURE_SHORT_H_
