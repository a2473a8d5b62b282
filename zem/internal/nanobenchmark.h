#ifndef ZEM_INTERNAL_NANOBENCHMARK_H_
#define ZEM_INTERNAL_NANOBENCHMARK_H_

// The sampling behind Measure: the duration estimate, the list timings and
// the driver with its timing seam, which white-box tests replace. MeasureShort
// shares the caches and helpers (zem/internal/measure_short.h). Not
// exported, not installed.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <type_traits>
#include <vector>

#include "zem/error_report.h"
#include "zem/internal/robust_statistics.h"
#include "zem/internal/tick_timer.h"
#include "zem/nanobenchmark.h"

// The loops that every measurement times (zem/call_loops.cc), the same
// instructions whatever compiler built the library. Per entry both load the
// entry into the input register and `arg` into the first, and count down;
// zem_call_entries also calls `func`, so that per entry the two differ by the
// call instruction and what the call runs (the function and its return).
// zem_read_entries ignores `func`. An exception from `func` passes through.
extern "C" {
__attribute__((visibility("hidden"))) void zem_call_entries(zem::BenchFunc func,
                                                            const void* arg,
                                                            const size_t* list,
                                                            size_t num_entries);
__attribute__((visibility("hidden"))) void zem_read_entries(zem::BenchFunc func,
                                                            const void* arg,
                                                            const size_t* list,
                                                            size_t num_entries);
}

namespace zem {
namespace internal {

// Ticks per second and the timer resolution, each fetched from the timer once
// per process (thread-safe) and cached.
double CachedTicksPerSecond();
uint64_t CachedTimerResolution();

// The low 32 bits of `value` as a signed int, as progress lines print counts.
inline int LowInt(uint64_t value) {
  return static_cast<int>(static_cast<uint32_t>(value));
}

// Ceiling of one per cent of `resolution`: an absolute deviation this small
// counts as converged whatever the relative one.
inline uint64_t AbsMadLimit(uint64_t resolution) {
  return resolution / 100 + (resolution % 100 != 0);
}

// `seconds` of ticks as an unsigned count, truncated toward zero; negative
// and NaN give 0, values beyond 64 bits the largest count.
inline uint64_t SecondsToTicks(double seconds, double ticks_per_second) {
  const double ticks = seconds * ticks_per_second;
  if (!(ticks > 0.0)) return 0;
  if (ticks >= 18446744073709551616.0) return ~uint64_t{0};
  return static_cast<uint64_t>(ticks);
}

// Size of the first batch: enough samples of `first_sample` ticks to fill
// `batch_seconds`, at least `min_batch_samples`; just `min_batch_samples`
// when the first sample read 0 ticks.
inline size_t SamplesPerBatch(uint64_t first_sample, double batch_seconds,
                              double ticks_per_second,
                              size_t min_batch_samples) {
  if (first_sample == 0) return min_batch_samples;
  const uint64_t fit =
      SecondsToTicks(batch_seconds, ticks_per_second) / first_sample;
  return fit > min_batch_samples ? fit : min_batch_samples;
}

// *max_rel_mad becomes the larger of itself and `rel_mad`; `rel_mad` when the
// two are unordered (a NaN).
inline void FoldMaxRelMad(double* max_rel_mad, double rel_mad) {
  *max_rel_mad = *max_rel_mad > rel_mad ? *max_rel_mad : rel_mad;
}

// The tick source of real measurements: the counter itself.
struct CounterTicks {
  static uint64_t Read() { return platform::ReadTicks(); }
};

// Times `action` in batches of growing size until the robust estimate of its
// duration is stable (relative deviation at most `goal`, or absolute deviation
// within one per cent of the timer resolution) or `params.max_batches`
// batches have run; returns the estimate in ticks and, through `rel_mad_out`
// if given, the last relative deviation. Nothing but the action runs between
// the two readings of a sample. `source.Read()` supplies the readings.
template <class Source, class Action>
uint64_t EstimateTicksFrom(Source& source, Action&& action, double goal,
                           const Params& params, double* rel_mad_out) {
  const uint64_t t0 = source.Read();
  action();
  const uint64_t t1 = source.Read();
  const uint64_t first_sample = t1 - t0;

  size_t samples_per_batch =
      SamplesPerBatch(first_sample, params.batch_seconds,
                      CachedTicksPerSecond(), params.min_batch_samples);
  // A tally, not the samples themselves: a call of a few ticks fills a
  // batch with a hundred thousand samples or more, which double per batch.
  SampleTally samples;
  samples.Add(first_sample);
  const uint64_t resolution = CachedTimerResolution();

  uint64_t estimate = first_sample;
  double rel_mad = 0.0;
  if (params.max_batches == 0) {
    if (params.print_progress) {
      printf(
          "WARNING: rel_mad=%4.2f%% still exceeds %4.2f%% after %6d samples\n",
          rel_mad * 100.0, goal * 100.0, LowInt(samples.size()));
    }
  } else {
    const uint64_t abs_mad_limit = AbsMadLimit(resolution);
    for (size_t batches_done = 0;;) {
      for (size_t i = 0; i < samples_per_batch; ++i) {
        const uint64_t start = source.Read();
        action();
        const uint64_t stop = source.Read();
        samples.Add(stop - start);
      }

      const uint64_t num_samples = samples.size();
      const SortedRuns sorted = samples.Sorted();
      estimate = num_samples >= params.samples_for_mode ? HalfRangeMode(sorted)
                                                        : MedianValue(sorted);
      if (estimate == 0) {
        Warn(__FILE__, __LINE__, "estimated duration is 0\n");
      }
      const uint64_t abs_mad = MedianDeviation(sorted, estimate);
      rel_mad = static_cast<double>(abs_mad) / static_cast<double>(estimate);

      if (rel_mad <= goal || abs_mad <= abs_mad_limit) {
        if (params.print_progress) {
          printf("%6d samples => %5d (abs_mad=%4d, rel_mad=%4.2f%%)\n",
                 LowInt(num_samples), LowInt(estimate), LowInt(abs_mad),
                 rel_mad * 100.0);
        }
        break;
      }
      samples_per_batch *= 2;
      if (++batches_done >= params.max_batches) {
        if (params.print_progress) {
          printf(
              "WARNING: rel_mad=%4.2f%% still exceeds %4.2f%% after %6d "
              "samples\n",
              rel_mad * 100.0, goal * 100.0, LowInt(num_samples));
        }
        break;
      }
    }
  }
  if (rel_mad_out != nullptr) *rel_mad_out = rel_mad;
  return estimate;
}

// EstimateTicksFrom on the readings of `TickSource::Read()`.
template <class TickSource, class Action>
uint64_t EstimateTicksWith(Action&& action, double goal, const Params& params,
                           double* rel_mad_out) {
  struct Readings {
    uint64_t Read() { return TickSource::Read(); }
  } source;
  return EstimateTicksFrom(source, action, goal, params, rel_mad_out);
}

// EstimateTicksWith on the counter.
template <class Action>
uint64_t EstimateTicks(Action&& action, double goal, const Params& params,
                       double* rel_mad_out = nullptr) {
  return EstimateTicksWith<CounterTicks>(action, goal, params, rel_mad_out);
}

// Ticks of reading every entry of `list` in order (the loop alone), sampled
// with goal 0. Both list routines time each pass in pieces of
// `piece_entries` (0: the whole list as one) and leave out the time of the
// pieces' interruptions (zem/internal/list_pieces.h).
uint64_t ListOverheadTicks(const size_t* list, size_t num_entries,
                           size_t piece_entries, const Params& params);

// Ticks of calling `func(arg, entry)` for every entry of `list` in order,
// sampled with goal `params.rel_mad_goal`; folds the relative deviation into
// *max_rel_mad (FoldMaxRelMad).
uint64_t ListTotalTicks(BenchFunc func, const uint8_t* arg, const size_t* list,
                        size_t num_entries, size_t piece_entries,
                        const Params& params, double* max_rel_mad);

// Time of one piece of Measure's lists: far shorter than the period of the
// kernel's timer interrupts (1 to 10 ms), long beside the reading that ends
// it.
constexpr double kPieceSeconds = 50e-6;
// Most pieces of a list (their readings take 16 bytes each).
constexpr size_t kMaxPieces = size_t{1} << 16;

// Entries of one piece of a list of `num_entries` whose calls take
// `mean_call_ticks` each on average: about kPieceSeconds' worth, at least
// one, and few enough for at most kMaxPieces pieces.
size_t PieceEntries(double mean_call_ticks, double ticks_per_second,
                    size_t num_entries);

// Most entries of Measure's replicated list (64 MB; the reduced list and the
// skip positions take about as much again): a longer one is refused.
constexpr size_t kMaxListEntries = size_t{1} << 23;

// Where Measure's figures come from. The library's Measure uses the counter
// (the four routines above); tests substitute their own.
class MeasureTiming {
 public:
  virtual ~MeasureTiming() = default;
  // The timer resolution in ticks.
  virtual uint64_t Resolution() = 0;
  // Counter ticks per second.
  virtual double TicksPerSecond() = 0;
  // Estimated ticks of one call func(arg, input).
  virtual uint64_t CallTicks(BenchFunc func, const uint8_t* arg, size_t input,
                             const Params& params) = 0;
  // As ListOverheadTicks.
  virtual uint64_t OverheadTicks(const size_t* list, size_t num_entries,
                                 size_t piece_entries,
                                 const Params& params) = 0;
  // As ListTotalTicks.
  virtual uint64_t TotalTicks(BenchFunc func, const uint8_t* arg,
                              const size_t* list, size_t num_entries,
                              size_t piece_entries, const Params& params,
                              double* max_rel_mad) = 0;
};

// Returns run(measurement), the records of a measurement; an exception that
// leaves it (from the measured function, or an allocation that failed) is
// reported through Warn and gives 0 records, having passed through the
// measurement's frames, which released what they held. glibc's forced
// unwinding of the thread (pthread_exit, cancellation) goes on to the
// thread's end, built with GCC's C++ library (zem/nanobenchmark.h).
size_t RecordsOrWarn(size_t (*run)(void* measurement), void* measurement);

// RecordsOrWarn of `measure()`.
template <class Measurement>
size_t RecordsOrWarn(Measurement&& measure) {
  using Type = std::remove_reference_t<Measurement>;
  return RecordsOrWarn(
      [](void* m) -> size_t { return (*static_cast<Type*>(m))(); },
      const_cast<void*>(static_cast<const void*>(&measure)));
}

// The body of Measure, with its figures taken from `timing`.
size_t MeasureWith(MeasureTiming& timing, BenchFunc func, const uint8_t* arg,
                   const size_t* inputs, size_t num_inputs, Result* results,
                   const Params& params);

}  // namespace internal
}  // namespace zem

#endif  // ZEM_INTERNAL_NANOBENCHMARK_H_
