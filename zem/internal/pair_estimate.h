#ifndef ZEM_INTERNAL_PAIR_ESTIMATE_H_
#define ZEM_INTERNAL_PAIR_ESTIMATE_H_

// The judgement of one value's paired samples (zem/internal/pair_sampling.h
// takes them): which samples an interruption of the clock lengthened (left
// out), which show the function's own cost (a slow call every so often,
// kernel work inside it: in the figure, the mean over calls), and the
// figure's standard error, which sees drift over the whole sampling. Not
// exported, not installed.

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "zem/nanobenchmark.h"

namespace zem {
namespace internal {

// Counts read beside the ticks: one channel per CallEvent.
constexpr size_t kCountChannels = kNumCallEvents;

// The samples of one value, in the order taken.
struct SampleSeries {
  // Per sample: ticks of the piece with the value's calls less those of the
  // piece without, net of the loop's own for the same entries (measured
  // beside them).
  std::vector<int64_t> ticks;
  // Whether the piece without the calls ran first.
  std::vector<uint8_t> swapped;
  // Ticks of the sample's two timed intervals.
  std::vector<double> timed;
  // Channel c, a count read beside the ticks: the same difference of its
  // counts per sample, NaN where a sample has none. Bit c of `valid`: every
  // sample has one. scale[c]: the largest factor by which its counts were
  // scaled up for time its event was not counted (1.0: counted throughout).
  uint32_t valid = 0;
  std::vector<double> counts[kCountChannels];
  double scale[kCountChannels] = {};

  size_t size() const { return ticks.size(); }
  void Clear();
  void Reserve(size_t samples);
};

// A clock's interruptions: work of others (interrupt handlers, the kernel,
// a host that runs other work) that lengthens a timed piece.
struct ClockInterruptions {
  // The share of the time they take.
  double share;
  // The longest lengthening of a sample that may be an interruption, in
  // ticks: kInterruptBoundFactor times the longest seen, at least
  // kMinInterruptSeconds; on a noisy clock (`noisy`: interruptions took more
  // than kNoisyShare of the time, as where the clock follows a busy host)
  // any, since there they last as long as the host keeps the processor.
  double bound;
  bool noisy;
};
// Judged from the durations of equal pieces of work (a spin) timed back to
// back: those beyond their central window (of `step` ticks) were interrupted,
// by their excess over its middle; the bound at least `min_bound` ticks.
ClockInterruptions JudgeInterruptions(const double* durations,
                                      size_t num_durations, double step,
                                      double min_bound);
// (The floor: a kernel on a quiet machine has its rare longer interrupts; in
// the test machine, 26 us the longest in 20 s.)
constexpr double kNoisyShare = 0.01;
constexpr double kInterruptBoundFactor = 4.0;
constexpr double kMinInterruptSeconds = 50e-6;

// Interruptions are taken to come at most once per this many seconds of
// timed pieces (on a noisy clock as often as the host takes the processor)
// and to lengthen at most one sample in kMaxInterruptedShare; samples set
// apart beyond that are the function's.
constexpr double kInterruptSeconds = 1e-3;
constexpr double kMaxInterruptedShare = 8.0;

// What JudgeSamples knows beside the samples.
struct JudgeContext {
  // The clock's step in ticks (what a difference is rounded to), and its
  // interruptions.
  double step;
  ClockInterruptions clock;
  // Ticks of timed pieces per interruption at most (kInterruptSeconds).
  double interrupt_ticks;
  // Samples per cycle (each arm in both orders): runs of consecutive
  // samples give the error that sees drift in whole cycles.
  size_t cycle;
  // Where every call a sample times is one of the value (so that a slow
  // call's time is known from whichever piece it lengthened): the share of
  // those calls its difference leaves out; else 0.
  double left_out_share;
  // Channels whose counts are exact (instructions, branches): a sample set
  // apart whose exact count also stands apart is the function's own work.
  uint32_t exact;
};

// A figure and its standard error.
struct Figure {
  double value, error;
};

// The judged means of a series, per sample.
struct SampleEstimate {
  // The ticks' figure, and channel c's (for bit c of the series' valid).
  Figure ticks;
  Figure channel[kCountChannels];
  // Whether the function's own cost varies: samples set apart count.
  bool varies;
  // Samples taken, kept in the central window, set apart, and of those the
  // function's own.
  size_t samples, kept, apart, own;
};

// The figure of a series. Samples outside the central window of the ticks
// (CentralWindow) are set apart; those an interruption may have lengthened
// (no longer than the clock's interruptions last, not apart in an exact
// count, as few as interruptions come: kInterruptSeconds, on a quiet clock,
// and kMaxInterruptedShare, with their chance variation) are left out, the
// others
// are the function's own. The figure is the mean over calls: the mean of the
// kept samples, with the function's own samples' time added (where every
// call of a sample is of the value, from the time by which each lengthened
// its sample, whichever piece; else as their differences say), and its
// standard error. Every count channel gets the same samples and the same
// means.
SampleEstimate JudgeSamples(const SampleSeries& series,
                            const JudgeContext& context);

// The central window of a series of paired differences: symmetric about
// their median, five median absolute deviations and the rounding's reach
// (four steps of `step`: a difference of three readings lies within two of
// them of its true value either way, and so may the median) either way. NaN
// values are ignored; of none, the window is empty.
struct Window {
  double low, high;
};
Window CentralWindow(const double* values, size_t num_values, double step);

// The mean of values[i] over the samples where include[i] is nonzero (NaN
// values count in nothing): the mean of the two orders' means (`swapped`),
// so that what differs between the orders cancels whichever samples are
// left out; and its standard error: from the samples' spread about each
// order's mean, widened for few samples (of one sample, infinite), at least
// that of the means of runs of consecutive whole cycles (`cycle` samples
// each: where the clock drifts, or a cost keeps in step with the samples for
// a while, the spread alone understates it), and at least a step over the
// root of their count (what the rounding may leave).
Figure OrderMean(const double* values, const uint8_t* swapped,
                 const uint8_t* include, size_t num_samples, size_t cycle,
                 double step);

// Chance lets a count of k events stray to about k + 2 sqrt(k) + 1.
double ChanceReach(double k);

}  // namespace internal
}  // namespace zem

#endif  // ZEM_INTERNAL_PAIR_ESTIMATE_H_
