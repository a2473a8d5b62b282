#include "zem/nanobenchmark.h"

#include <stdio.h>

#include <algorithm>
#include <exception>
#include <numeric>
#include <random>
#include <vector>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "zem/error_report.h"
#include "zem/internal/list_pieces.h"
#include "zem/internal/nanobenchmark.h"
#include "zem/internal/pair_sampling.h"
#include "zem/internal/tick_timer.h"

namespace zem {
namespace internal {

double CachedTicksPerSecond() {
  static const double ticks_per_second = platform::InvariantTicksPerSecond();
  return ticks_per_second;
}

uint64_t CachedTimerResolution() {
  static const uint64_t resolution = platform::TimerResolution();
  return resolution;
}

namespace {

// The jump of the clock's reading: what a piece's reading is rounded to.
uint64_t ListClockStep() {
  return std::max(CachedTimerResolution(), CachedClockStep().ticks);
}

}  // namespace

// The two list loops differ per entry by the call alone (zem/call_loops.cc),
// and per piece not at all, so a record is the call instruction, the
// function and its return.
uint64_t ListOverheadTicks(const size_t* list, size_t num_entries,
                           size_t piece_entries, const Params& params) {
  PiecedPasses<CounterTicks> passes(list, num_entries, piece_entries,
                                    ListClockStep(), CachedTicksPerSecond());
  const auto read_all = [&passes] {
    passes.Pass(&zem_read_entries, nullptr, nullptr);
  };
  return EstimateTicksFrom(passes, read_all, 0.0, params, nullptr);
}

uint64_t ListTotalTicks(BenchFunc func, const uint8_t* arg, const size_t* list,
                        size_t num_entries, size_t piece_entries,
                        const Params& params, double* max_rel_mad) {
  PiecedPasses<CounterTicks> passes(list, num_entries, piece_entries,
                                    ListClockStep(), CachedTicksPerSecond());
  const auto call_all = [&passes, func, arg] {
    passes.Pass(&zem_call_entries, func, arg);
  };
  double rel_mad = 0.0;
  const uint64_t ticks = EstimateTicksFrom(
      passes, call_all, params.rel_mad_goal, params, &rel_mad);
  FoldMaxRelMad(max_rel_mad, rel_mad);
  return ticks;
}

size_t PieceEntries(double mean_call_ticks, double ticks_per_second,
                    size_t num_entries) {
  const double fit = kPieceSeconds * ticks_per_second / mean_call_ticks;
  size_t entries = fit >= 1.0 && fit < 1e18 ? static_cast<size_t>(fit) : 1;
  const size_t fewest =
      num_entries / kMaxPieces + (num_entries % kMaxPieces != 0);
  return entries > fewest ? entries : fewest;
}

// Not checked for null references (nor inlined where it would be): glibc's
// forced unwinding carries no object, and the C++ run-time binds the
// clause's reference to null, never used.
__attribute__((noinline, no_sanitize("null"))) size_t RecordsOrWarn(
    size_t (*run)(void* measurement), void* measurement) {
  try {
    return run(measurement);
  }
#if defined(__GLIBCXX__)
  catch (abi::__forced_unwind&) {
    throw;
  }
#endif
  catch (const std::exception& e) {
    Warn(__FILE__, __LINE__,
         "Measurement failed: an exception was thrown: %s\n", e.what());
  } catch (...) {
    Warn(__FILE__, __LINE__, "Measurement failed: an exception was thrown\n");
  }
  return 0;
}

namespace {

// Measure's figures from the counter.
class CounterTiming final : public MeasureTiming {
 public:
  uint64_t Resolution() override { return CachedTimerResolution(); }

  double TicksPerSecond() override { return CachedTicksPerSecond(); }

  uint64_t CallTicks(BenchFunc func, const uint8_t* arg, size_t input,
                     const Params& params) override {
    const auto call_once = [func, arg, input] { func(arg, input); };
    return EstimateTicks(call_once, params.rel_mad_goal, params);
  }

  uint64_t OverheadTicks(const size_t* list, size_t num_entries,
                         size_t piece_entries, const Params& params) override {
    return ListOverheadTicks(list, num_entries, piece_entries, params);
  }

  uint64_t TotalTicks(BenchFunc func, const uint8_t* arg, const size_t* list,
                      size_t num_entries, size_t piece_entries,
                      const Params& params, double* max_rel_mad) override {
    return ListTotalTicks(func, arg, list, num_entries, piece_entries, params,
                          max_rel_mad);
  }
};

// Smallest count whose total at `net_ticks` / `calls` ticks per call reaches
// `budget`, in exact 128-bit arithmetic; counts beyond 64 bits saturate.
// net_ticks > 0.
uint64_t CallsToReach(uint64_t budget, uint64_t net_ticks, uint64_t calls) {
  const unsigned __int128 scaled =
      static_cast<unsigned __int128>(budget) * calls;
  const unsigned __int128 count =
      scaled / net_ticks + (scaled % net_ticks != 0);
  return count > ~uint64_t{0} ? ~uint64_t{0} : static_cast<uint64_t>(count);
}

// Fills `reduced` from `replicated` in order, leaving out the occurrences of
// `value` whose ordinals (counted from 0) are in the ascending `skip`.
void FillReduced(const std::vector<size_t>& replicated, size_t value,
                 const std::vector<uint32_t>& skip,
                 std::vector<size_t>& reduced) {
  uint32_t ordinal = 0;
  size_t skip_idx = 0;
  size_t write_idx = 0;
  for (const size_t entry : replicated) {
    if (entry == value) {
      const bool left_out = skip_idx < skip.size() && ordinal == skip[skip_idx];
      ++ordinal;
      if (left_out) {
        ++skip_idx;
        continue;
      }
    }
    if (write_idx < reduced.size()) reduced[write_idx++] = entry;
  }
}

}  // namespace

size_t MeasureWith(MeasureTiming& timing, BenchFunc func, const uint8_t* arg,
                   const size_t* inputs, size_t num_inputs, Result* results,
                   const Params& params) {
  std::vector<size_t> distinct(inputs, inputs + num_inputs);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  // The shortest call, net of the timer's resolution, sizes the left-out
  // calls: enough of them to reach max_skip ticks. A single-call estimate at
  // or below the resolution cannot be told from the timer's own step: it
  // counts as 0 ticks, and there are no records.
  uint64_t min_dur = ~uint64_t{0};
  uint64_t num_skip = 0;
  bool too_short = false;
  std::vector<uint64_t> net_ticks;
  net_ticks.reserve(distinct.size());
  for (const size_t value : distinct) {
    const uint64_t ticks = timing.CallTicks(func, arg, value, params);
    const uint64_t resolution = timing.Resolution();
    const uint64_t net = ticks > resolution ? ticks - resolution : 0;
    net_ticks.push_back(net);
    min_dur = std::min(min_dur, net);
    if (net == 0) {
      too_short = true;
    } else {
      num_skip = std::max(num_skip, CallsToReach(params.max_skip, net, 1));
    }
  }
  if (too_short) num_skip = 0;
  if (params.print_progress) {
    printf("res=%d max_skip=%d min_dur=%d num_skip=%d\n",
           LowInt(timing.Resolution()), LowInt(params.max_skip),
           LowInt(min_dur), LowInt(num_skip));
  }
  if (num_skip == 0 || num_inputs == 0) return 0;
  if (params.copies_per_skip == 0) {
    Warn(__FILE__, __LINE__,
         "Measurement failed: copies_per_skip is 0, must be at least 1\n");
    return 0;
  }

  // Copies of the inputs, in shuffled order unless they are all one value.
  // The list's length is checked before anything is allocated: a product
  // that wrapped would build a list shorter than num_skip, and a list beyond
  // kMaxListEntries would take more memory than a measurement may.
  const size_t copied_inputs = distinct.size() == 1 ? 1 : num_inputs;
  size_t copies, list_length;
  if (__builtin_mul_overflow(params.copies_per_skip, num_skip, &copies) ||
      __builtin_mul_overflow(copied_inputs, copies, &list_length) ||
      list_length > kMaxListEntries) {
    Warn(__FILE__, __LINE__,
         "Measurement failed: list of %zu x %zu x %zu entries is too long\n",
         copied_inputs, params.copies_per_skip, static_cast<size_t>(num_skip));
    return 0;
  }
  std::vector<size_t> replicated;
  if (distinct.size() == 1) {
    replicated.assign(copies, inputs[0]);
  } else {
    replicated.reserve(list_length);
    for (size_t i = 0; i < copies; ++i) {
      replicated.insert(replicated.end(), inputs, inputs + num_inputs);
    }
    std::mt19937 rng;
    std::shuffle(replicated.begin(), replicated.end(), rng);
  }
  // At least num_skip long, as every distinct value occurs `copies` times.
  std::vector<size_t> reduced(replicated.size() - num_skip, 0);
  // Every list is timed in pieces of the same length, of about
  // kPieceSeconds at the inputs' mean cost per call.
  double sum_ticks = 0.0;
  for (size_t i = 0; i < num_inputs; ++i) {
    const size_t d = static_cast<size_t>(
        std::lower_bound(distinct.begin(), distinct.end(), inputs[i]) -
        distinct.begin());
    sum_ticks += static_cast<double>(net_ticks[d]);
  }
  const size_t piece_entries =
      PieceEntries(sum_ticks / static_cast<double>(num_inputs),
                   timing.TicksPerSecond(), replicated.size());

  // The loop overhead does not depend on the entries' values, so the reduced
  // list's is measured once, on its zeros.
  const uint64_t full_overhead = timing.OverheadTicks(
      replicated.data(), replicated.size(), piece_entries, params);
  const uint64_t reduced_overhead = timing.OverheadTicks(
      reduced.data(), reduced.size(), piece_entries, params);
  if (full_overhead < reduced_overhead) {
    Warn(__FILE__, __LINE__, "Measurement failed: overhead %d < %d\n",
         LowInt(full_overhead), LowInt(reduced_overhead));
    return 0;
  }
  if (params.print_progress) {
    printf("#inputs=%5d,%5d overhead=%5d,%5d\n", LowInt(replicated.size()),
           LowInt(reduced.size()), LowInt(full_overhead),
           LowInt(reduced_overhead));
  }

  double max_rel_mad = 0.0;
  const uint64_t full_total =
      timing.TotalTicks(func, arg, replicated.data(), replicated.size(),
                        piece_entries, params, &max_rel_mad);
  const uint64_t overhead_diff = full_overhead - reduced_overhead;
  const float per_skipped_call = 1.0f / static_cast<float>(LowInt(num_skip));

  for (size_t i = 0; i < distinct.size(); ++i) {
    const size_t value = distinct[i];
    const size_t count = static_cast<size_t>(
        std::count(replicated.begin(), replicated.end(), value));
    std::vector<uint32_t> skip(count);
    std::iota(skip.begin(), skip.end(), uint32_t{0});
    std::mt19937 rng;
    std::shuffle(skip.begin(), skip.end(), rng);
    skip.resize(num_skip, 0);
    std::sort(skip.begin(), skip.end());
    FillReduced(replicated, value, skip, reduced);

    const uint64_t reduced_total =
        timing.TotalTicks(func, arg, reduced.data(), reduced.size(),
                          piece_entries, params, &max_rel_mad);
    if (full_total < reduced_total) {
      Warn(__FILE__, __LINE__, "Measurement failed: total %f < %f\n",
           static_cast<double>(full_total), static_cast<double>(reduced_total));
      return 0;
    }
    // (full_total - full_overhead) - (reduced_total - reduced_overhead); a
    // difference of totals below that of the overheads is reported as 0.
    const uint64_t total_diff = full_total - reduced_total;
    const uint64_t net =
        total_diff > overhead_diff ? total_diff - overhead_diff : 0;
    results[i].input_value = value;
    results[i].ticks_per_call = static_cast<float>(net) * per_skipped_call;
    results[i].worst_rel_mad = static_cast<float>(max_rel_mad);
  }
  return distinct.size();
}

}  // namespace internal

int Unpredictable1() { return platform::ReadTicks() != ~uint64_t{0}; }

size_t Measure(BenchFunc func, const uint8_t* arg, const size_t* inputs,
               size_t num_inputs, Result* results, const Params& params) {
  return internal::RecordsOrWarn([&] {
    internal::CounterTiming timing;
    return internal::MeasureWith(timing, func, arg, inputs, num_inputs, results,
                                 params);
  });
}

}  // namespace zem
