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
// a few microseconds; callers adjust single fields. Where MeasureShort (and
// MeasureShortCounts) read a field differently, its comment says so.
struct Params {
  // Tick budget of the calls left out per distinct input: Measure leaves out
  // the fewest calls whose estimated duration reaches this many ticks. Larger
  // values make the difference of the totals stand further above the
  // counter's granularity, and make every list longer (Measure refuses a list
  // of more than 2^23 entries). MeasureShort leaves out at least 8 of the
  // clock's steps' worth (a step: the jump of the counter's reading, measured
  // once per process) and at most 2^20 calls; it makes each timed piece up to
  // 15 microseconds long, so beyond that max_skip adds pieces, not length.
  // 0 leaves nothing out: no records (MeasureShort warns).
  size_t max_skip = 1000;
  // Copies of the input array in the shuffled list per left-out call; at least
  // 1. With 2, the list without the left-out calls is never empty, even for a
  // single distinct input.
  size_t copies_per_skip = 2;
  // Wall time that the first batch of samples should take; sets its size.
  // MeasureShort: each value's timed pieces take at least three times this
  // long (a slow call that comes once per that long of its calls shows in
  // its figure), and its sampling stops once its figure is within
  // rel_mad_goal, or after eight times this long (after at least one pair of
  // samples); a batch that sizes the left-out calls stops after four times
  // this long. A call of MeasureShort on a single input whose calls are far
  // longer than this takes about 17 of its calls.
  double batch_seconds = 0.002;
  // Lower bound on the size of the first batch (which doubles per batch).
  size_t min_batch_samples = 8;
  // From this many samples on the estimate is the half-range mode, which
  // ignores the slow tail of interrupted samples; below it, the median.
  size_t samples_for_mode = 64;
  // Sampling stops once the relative median absolute deviation is at most
  // this fraction (0.01: 1%). MeasureShort: once the relative standard error
  // of a value's figure is.
  double rel_mad_goal = 0.01;
  // Most batches per estimate; 0 takes a single sample. MeasureShort: most
  // rounds of paired samples (16, 32, 64, 128, 256 per timed piece), within
  // 1 to 5.
  size_t max_batches = 8;
  // Print progress lines on standard output.
  bool print_progress = false;
};

// One output record of Measure.
struct Result {
  // The distinct input value described.
  size_t input_value;
  // Ticks of one call with this input, net of loop and timer overhead: the
  // call instruction, the function's own instructions and its return (the
  // loops that time the calls differ by the call alone; the same figure for
  // Measure, MeasureShort and MeasureShortCounts). Of MeasureShort, where the
  // function's cost varies from call to call, the mean over its calls.
  float ticks_per_call;
  // Largest relative deviation of any total measured so far in this Measure
  // call, up to and including this input's; of MeasureShort, the largest
  // relative standard error of any of its records so far (of a varying cost,
  // that of the mean over calls). A figure of MeasureShort lies within about
  // three of its standard errors of the truth; Measure's deviation is not an
  // error of its figures (see Measure).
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
//
// Each pass over a list is timed in pieces of about 50 us of calls, and a
// piece that takes clearly longer (by more than two of the clock's steps
// and 1/64) than its quickest pass so far is taken for an interrupted one:
// its excess is left out of the pass's time as long as interrupts explain
// it (at most one such piece per millisecond of the pass, and 1/128 of the
// pass; more is the function's own cost, which the pass keeps), so that the
// full list and the reduced ones count the same time. A record is a
// difference of two totals read in whole ticks, divided by the calls left
// out (about max_skip ticks' worth): its rounding is a tick over that many
// calls, which worst_rel_mad, the totals' own deviation, does not show.
// Measure suits a cost that is the same on every call; for a small
// max_skip, a cost that varies from call to call (a slow call every so
// often, a sleep, work the kernel does for the call) or a figure with an
// error, use MeasureShort.
//
// No exception leaves Measure, MeasureShort or MeasureShortCounts: one thrown
// by `func` (or an allocation that failed) ends the measurement, releases
// everything it held (MeasureShortCounts' events are closed), warns
// "Measurement failed: an exception was thrown..." and returns 0. glibc's
// forced unwinding of the thread (pthread_exit or cancellation in `func`)
// passes through to the thread's end, built with GCC's C++ library (with
// libc++ on glibc it ends the process, as in zem::Warn).
ZEM_EXPORT size_t Measure(BenchFunc func, const uint8_t* arg,
                          const size_t* inputs, size_t num_inputs,
                          Result* results, const Params& params);

// The records of Measure (one per distinct value, ascending) in time linear
// in the number of inputs, also for functions shorter than the timer's step.
// Per value: a batch of consecutive calls that stands clearly above the
// clock's step gives its cost and so how many of its calls to leave out
// (about max_skip ticks' worth); short pieces of a shuffled stream of all
// inputs (copies_per_skip copies per left-out call, within a bound), each a
// few calls around one call of the value (its neighbours the nearest entries
// that cost at most 16 times as much: a short input beside far longer ones
// keeps the precision it has alone), are timed with and without that call,
// back to back, in alternating order, each beside the loop's own cost for as
// many entries, after a pseudo-random pause that spans two of the clock's
// steps (so that the clock's rounding averages out) and a varying number of
// untimed calls (so that a cost that repeats every so many calls cannot lock
// onto the samples). The mean of the paired differences is the cost of one
// call with that input inside the stream; its standard error comes from runs
// of consecutive samples over the whole sampling too, so it sees a clock
// that drifts meanwhile.
//
// The figure is the mean over calls, what a program pays over many calls,
// kernel time inside the function (system calls, page faults, sleeps)
// included. Samples that only an interruption of the clock lengthened are
// left out: those no longer than this clock's interruptions last (measured
// once per process: on a quiet clock a few times the longest seen, at least
// 50 microseconds; on a noisy one, such as a clock that follows a busy host,
// any), as few as interruptions come (at most one per millisecond of timed
// pieces, on a noisy clock as often as the host takes the processor, and
// one sample in eight, with their chance variation). Samples set apart beyond
// that are the function's own (a slow call every so often: growth,
// rehashing, a flush; kernel work inside it) and count: the figure then adds
// their time, its error says how well the mean over calls is known. Slow
// calls rarer than once per three batch_seconds of the value's calls may
// not show; on a noisy clock, slow calls as short and as rare as its
// interruptions are left out with them.
//
// Fails (Warn, 0; records of smaller values stay written) when max_skip or
// copies_per_skip is 0, a batch never rises above the resolution, a value's
// figure stands three errors below none ("less than none", with the figure
// per call), or it does not stand three errors above none: "not resolved",
// with what would help (a longer piece where max_skip keeps it short; more
// of its calls where its cost varies; more samples or a quieter machine
// where the clock is noisy). worst_rel_mad: the largest relative standard
// error of any record so far. Progress: "batch of %d calls => %d ticks, net
// %.3f per call" (batches of more than one call), the resolution line,
// "stream of %d entries, clock step %d" and per value "input %zu: %d x %d
// windows => %.3f per call (rel_err=%4.2f%%)", followed by ", cost varies"
// where the function's own samples count.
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
// branches and cycles, read with the ticks at every reading of a sample (the
// ticks on both sides of the counters' reads, whose system calls then fall
// in no timed interval). The ticks and the counts of a record describe the
// same samples and the same mean, judged as MeasureShort judges its ticks:
// the records' ticks mean what MeasureShort's do. Exact counts (instructions
// and branches retired) add what ticks cannot show: a sample whose exact
// count stands apart is the function's own work, never an interruption;
// mispredictions and cycles (which follow the processor and the clock)
// decide nothing. User-mode counts do not include the kernel's work inside
// the function, which its ticks do. A count is valid where its event opened
// and could be read throughout. Where the instructions event does not open
// (a processor or an emulator that counts only cycles), the first such call
// of the process warns which counts are absent, and where none opens (no kernel
// support, perf_event_paranoid, a seccomp filter, user-mode emulation) the
// records are MeasureShort's with no count valid, and the first such call of
// the process warns once. Returns as MeasureShort; fails as MeasureShort.
ZEM_EXPORT size_t MeasureShortCounts(BenchFunc func, const uint8_t* arg,
                                     const size_t* inputs, size_t num_inputs,
                                     CountedResult* results,
                                     const Params& params);

}  // namespace zem

#endif  // ZEM_NANOBENCHMARK_H_
