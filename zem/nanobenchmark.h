#ifndef ZEM_NANOBENCHMARK_H_
#define ZEM_NANOBENCHMARK_H_

// A robust, self-calibrating micro-benchmark in counter ticks: Measure finds
// the net ticks of one call of a function for each distinct input value, by
// timing the function over a long shuffled list of inputs and over the same
// list with some calls of one value left out.

#include <stddef.h>
#include <stdint.h>

#include "zem/export.h"

namespace zem {

// The measured function: receives Measure's `arg` and one input value; its
// result is ignored (returning it keeps the work from being optimised away).
using BenchFunc = size_t (*)(const void* arg, size_t input);

// Benchmark settings. The defaults suit functions of a few nanoseconds up to
// a few microseconds; callers adjust single fields.
struct Params {
  // Tick budget of the calls left out per distinct input: Measure leaves out
  // the fewest calls whose estimated duration reaches this many ticks. Larger
  // values make the difference of the totals stand further above the
  // counter's granularity, and make every list longer.
  size_t max_skip = 1000;
  // Copies of the input array in the shuffled list per left-out call; at least
  // 1. With 2, the list without the left-out calls is never empty, even for a
  // single distinct input.
  size_t copies_per_skip = 2;
  // Wall time that the first batch of samples should take; sets its size.
  double batch_seconds = 0.002;
  // Lower bound on the size of the first batch (which doubles per batch).
  size_t min_batch_samples = 8;
  // From this many samples on the estimate is the half-range mode, which
  // ignores the slow tail of interrupted samples; below it, the median.
  size_t samples_for_mode = 64;
  // Sampling stops once the relative median absolute deviation is at most
  // this fraction (0.01: 1%).
  double rel_mad_goal = 0.01;
  // Most batches per estimate; 0 takes a single sample.
  size_t max_batches = 8;
  // Print progress lines on standard output.
  bool print_progress = false;
};

// One output record of Measure.
struct Result {
  // The distinct input value described.
  size_t input_value;
  // Ticks of one call with this input, net of loop and timer overhead.
  float ticks_per_call;
  // Largest relative deviation of any total measured so far in this Measure
  // call, up to and including this input's; of MeasureShort, the largest
  // relative standard error of any of its records so far.
  float worst_rel_mad;
};

// Returns 1 in a form the optimiser cannot treat as a constant.
ZEM_EXPORT int Unpredictable1();

// Measures `func` (called with `arg` and an input) for each distinct value of
// `inputs[0, num_inputs)` and writes one record per distinct value, in
// ascending order of value, to `results` (room for num_inputs records
// suffices). Returns the number of records, or 0 when there was nothing to
// measure or the measurement failed (reported through Warn; records of smaller
// values may then be written). Progress goes to standard output when
// `params.print_progress` is set.
ZEM_EXPORT size_t Measure(BenchFunc func, const uint8_t* arg,
                          const size_t* inputs, size_t num_inputs,
                          Result* results, const Params& params);

// The records of Measure (one per distinct value, ascending) in time linear
// in the number of inputs, also for functions shorter than the timer's step.
// Per value: a batch of consecutive calls that stands clearly above the
// resolution gives its cost and so how many of its calls to leave out (about
// max_skip ticks' worth); short pieces of a shuffled stream of all inputs
// (copies_per_skip copies per left-out call, within a bound), each a few
// calls around one call of the value, are timed with and without that call,
// back to back; the robust mean of the paired differences, less the loop's
// cost per entry, is the cost of one call with that input inside the stream.
// worst_rel_mad: the largest relative standard error of any record so far.
// Fails (Warn, 0) when a batch never rises above the resolution or calls
// cost less than nothing. Progress: "batch of %d calls => %d ticks, net %.3f
// per call" (batches of more than one call), the resolution line, "stream of
// %d entries, loop %.3f ticks per entry" and per value "input %zu: %d x %d
// windows => %.3f per call (rel_err=%4.2f%%)".
ZEM_EXPORT size_t MeasureShort(BenchFunc func, const uint8_t* arg,
                               const size_t* inputs, size_t num_inputs,
                               Result* results, const Params& params);

// The events MeasureShortCounts counts: positions in CallCounts' arrays.
enum CallEvent : uint32_t {
  kCallInstructions = 0,  // instructions retired
  kCallBranches,          // branch instructions retired
  kCallBranchMisses,      // mispredicted branches
  kCallCycles,            // processor cycles (the kernel's generic event)
  kNumCallEvents
};

// The kernel's counts of one call, net of the loop, user mode only.
struct CallCounts {
  // Bit e: per_call[e] holds a count.
  uint32_t valid_bits = 0;
  // Events of one call; 0 where not valid.
  float per_call[kNumCallEvents] = {};
  // The largest factor by which a count was scaled up for time its event was
  // not on the hardware (shared with other events): 1.0 when counted
  // throughout; 0 where not valid.
  float scale[kNumCallEvents] = {};

  bool IsValid(CallEvent e) const {
    return e < kNumCallEvents && ((valid_bits >> e) & 1) != 0;
  }
};

// One output record of MeasureShortCounts.
struct CountedResult {
  // As MeasureShort's record for the value (its input_value names it).
  Result ticks;
  CallCounts counts;
};

// MeasureShort's records, each with the counts of one call by the same
// differences: the calling thread's instructions, branches, mispredicted
// branches and cycles, read with the ticks once per timed piece. A count is
// valid where its event opened and could be read throughout. Where none opens
// (no kernel support, perf_event_paranoid, a seccomp filter, user-mode
// emulation) the records are MeasureShort's with no count valid, and the
// first such call of the process warns once. Returns as MeasureShort; fails
// as MeasureShort.
ZEM_EXPORT size_t MeasureShortCounts(BenchFunc func, const uint8_t* arg,
                                     const size_t* inputs, size_t num_inputs,
                                     CountedResult* results,
                                     const Params& params);

}  // namespace zem

#endif  // ZEM_NANOBENCHMARK_H_
