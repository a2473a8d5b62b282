// MeasureShort: the cost of one call per distinct input, from short pieces of
// a shuffled stream of all inputs timed with and without that input's calls.

#include "zem/internal/measure_short.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <vector>

#include "zem/error_report.h"
#include "zem/internal/nanobenchmark.h"
#include "zem/internal/pair_estimate.h"
#include "zem/internal/pair_sampling.h"
#include "zem/nanobenchmark.h"

namespace zem {
namespace internal {

uint64_t CounterShortTiming::Resolution() { return CachedTimerResolution(); }
ClockStep CounterShortTiming::Step() { return CachedClockStep(); }
ClockInterruptions CounterShortTiming::Interruptions() {
  return CachedClockInterruptions();
}
double CounterShortTiming::TicksPerSecond() { return CachedTicksPerSecond(); }

// The median of up to nine samples after one untimed run, fewer once they
// have taken four batch durations: enough to size the left-out calls.
uint64_t CounterShortTiming::BatchTicks(BenchFunc func, const uint8_t* arg,
                                        size_t input, uint64_t calls,
                                        const Params& params) {
  const auto call_batch = [func, arg, input, calls] {
    for (uint64_t i = 0; i < calls; ++i) func(arg, input);
  };
  constexpr size_t kSamples = 9;
  const uint64_t max_ticks =
      SecondsToTicks(4.0 * params.batch_seconds, CachedTicksPerSecond());
  uint64_t samples[kSamples];
  call_batch();
  const uint64_t start = CounterTicks::Read();
  size_t taken = 0;
  while (taken < kSamples) {
    const uint64_t from = CounterTicks::Read();
    call_batch();
    const uint64_t to = CounterTicks::Read();
    samples[taken++] = to - from;
    if (to - start >= max_ticks) break;
  }
  return MedianValue(samples, taken);
}

void CounterShortTiming::SampleLeftOut(BenchFunc func, const uint8_t* arg,
                                       const PieceLists* pieces,
                                       size_t num_pieces,
                                       const JudgeContext& judge,
                                       const Params& params,
                                       SampleSeries* series) {
  TicksOnly<CounterTicks> source;
  SamplePieces(source, func, arg, pieces, num_pieces, Plan(params), judge,
               series);
}

// Rounds: max_batches, within 1 to kMaxPairRounds. Time: at least three batch
// durations of timed pieces, at most eight in all. The pause spans
// kDitherClockSteps steps.
PairPlan CounterShortTiming::Plan(const Params& params) {
  const double ticks_per_second = CachedTicksPerSecond();
  const ClockStep step = CachedClockStep();
  const double dither =
      ceil(static_cast<double>(kDitherClockSteps) *
           static_cast<double>(step.ticks) * step.spins_per_tick);
  PairPlan plan;
  plan.goal = params.rel_mad_goal;
  plan.max_rounds =
      std::max<size_t>(1, std::min(params.max_batches, kMaxPairRounds));
  plan.min_ticks = SecondsToTicks(3.0 * params.batch_seconds, ticks_per_second);
  plan.max_ticks = SecondsToTicks(8.0 * params.batch_seconds, ticks_per_second);
  plan.dither_spins = static_cast<uint32_t>(
      std::min(std::max(dither, static_cast<double>(kMinDitherSpins)),
               static_cast<double>(uint32_t{1} << 24)));
  return plan;
}

PieceArms::PieceArms(BenchFunc func, const uint8_t* arg,
                     const PieceLists* pieces, size_t num_pieces)
    : runs_(5 * num_pieces), arms_(num_pieces) {
  for (size_t p = 0; p < num_pieces; ++p) {
    const PieceLists& piece = pieces[p];
    ListRun* runs = &runs_[5 * p];
    runs[0] = {func, arg, piece.full, piece.num_full};
    runs[1] = {func, arg, piece.reduced, piece.num_reduced};
    runs[2] = runs[0];
    runs[3] = runs[1];
    runs[4] = {func, arg, piece.full, piece.num_full / kWindowCalls};
    arms_[p] = Arm{{&Call, &Call, &Read, &Read},
                   {&runs[0], &runs[1], &runs[2], &runs[3]},
                   &Shift,
                   &runs[4]};
  }
}

void PieceArms::Call(void* run) {
  const ListRun& r = *static_cast<const ListRun*>(run);
  zem_call_entries(r.func, r.arg, r.list, r.num_entries);
}

void PieceArms::Read(void* run) {
  const ListRun& r = *static_cast<const ListRun*>(run);
  zem_read_entries(r.func, r.arg, r.list, r.num_entries);
}

void PieceArms::Shift(void* run, uint32_t random) {
  const ListRun& r = *static_cast<const ListRun*>(run);
  zem_call_entries(r.func, r.arg, r.list, random % (r.num_entries + 1));
}

namespace {

// Smallest count whose total at `net_ticks` / `calls` ticks per call reaches
// `budget`, at most kMaxSkipCalls. net_ticks > 0.
uint64_t SkipsToReach(uint64_t budget, uint64_t net_ticks, uint64_t calls) {
  const unsigned __int128 scaled =
      static_cast<unsigned __int128>(budget) * calls;
  const unsigned __int128 count =
      scaled / net_ticks + (scaled % net_ticks != 0);
  return count > kMaxSkipCalls ? kMaxSkipCalls : static_cast<uint64_t>(count);
}

// Consecutive calls of one input, grown from one call until their ticks
// stand kBatchSteps of the clock's steps (`unit`) above the resolution, or
// kMaxBatchCalls.
struct CallBatch {
  uint64_t calls;
  uint64_t ticks;
};

CallBatch GrowCalls(ShortTiming& timing, BenchFunc func, const uint8_t* arg,
                    size_t input, uint64_t resolution, uint64_t unit,
                    const Params& params) {
  const uint64_t target = unit > (~uint64_t{0} - resolution) / kBatchSteps
                              ? ~uint64_t{0}
                              : resolution + kBatchSteps * unit;
  CallBatch batch = {1, timing.BatchTicks(func, arg, input, 1, params)};
  while (batch.ticks < target && batch.calls < kMaxBatchCalls) {
    const uint64_t last = std::max<uint64_t>(batch.ticks, 1);
    const uint64_t grow =
        std::max<uint64_t>(target / last + (target % last != 0), 2);
    batch.calls = grow > kMaxBatchCalls / batch.calls
                      ? kMaxBatchCalls
                      : std::min(batch.calls * grow, kMaxBatchCalls);
    batch.ticks = timing.BatchTicks(func, arg, input, batch.calls, params);
  }
  return batch;
}

// What would resolve a figure that stands within kMinErrors of its errors of
// none: where the samples spread beyond the rounding, more of them, for a
// cost that varies (the function's own samples count, or the clock is quiet)
// or a noisy clock; where the rounding alone limits it, longer pieces while
// max_skip keeps them short.
const char* WhatHelps(const SampleEstimate& e, const PieceShape& shape,
                      const JudgeContext& judge) {
  const double rounding =
      judge.step / sqrt(static_cast<double>(std::max<size_t>(e.samples, 1)));
  const bool spread = e.ticks.error > 4.0 * rounding;
  if (e.varies || (spread && !judge.clock.noisy)) {
    return "its cost varies from call to call: raise batch_seconds to time "
           "more of its calls";
  }
  if (spread) {
    return "the clock is noisy: raise batch_seconds, or measure on a quieter "
           "machine";
  }
  if (shape.pieces == 1) {
    return "raise max_skip (longer pieces) or batch_seconds";
  }
  return "raise batch_seconds (more samples)";
}

}  // namespace

size_t MeasureShortWith(ShortTiming& timing, BenchFunc func, const uint8_t* arg,
                        const size_t* inputs, size_t num_inputs,
                        Result* results, const Params& params,
                        CallCounts* counts, uint32_t exact) {
  if (params.max_skip == 0) {
    Warn(__FILE__, __LINE__,
         "Measurement failed: max_skip is 0, must be at least 1\n");
    return 0;
  }
  if (params.copies_per_skip == 0) {
    Warn(__FILE__, __LINE__,
         "Measurement failed: copies_per_skip is 0, must be at least 1\n");
    return 0;
  }
  std::vector<size_t> distinct(inputs, inputs + num_inputs);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const size_t num_distinct = distinct.size();

  // Each value's cost from a batch of consecutive calls that stands clearly
  // above the clock's step; it sets how many of its calls are left out:
  // max_skip ticks' worth, and at least kMinSkipSteps steps.
  const uint64_t resolution = timing.Resolution();
  const ClockStep step = timing.Step();
  const uint64_t unit = std::max<uint64_t>({step.ticks, resolution, 1});
  const uint64_t budget = std::max<uint64_t>(
      params.max_skip, step.ticks > ~uint64_t{0} / kMinSkipSteps
                           ? ~uint64_t{0}
                           : kMinSkipSteps * step.ticks);
  std::vector<double> cost(num_distinct);
  std::vector<uint64_t> skips(num_distinct);
  uint64_t min_dur = ~uint64_t{0};
  uint64_t num_skip = 0;
  for (size_t i = 0; i < num_distinct; ++i) {
    const CallBatch batch =
        GrowCalls(timing, func, arg, distinct[i], resolution, unit, params);
    if (batch.ticks <= resolution) {
      Warn(__FILE__, __LINE__,
           "Measurement failed: %d calls took %d ticks, not above the "
           "resolution %d\n",
           LowInt(batch.calls), LowInt(batch.ticks), LowInt(resolution));
      return 0;
    }
    const uint64_t net = batch.ticks - resolution;
    if (batch.calls > 1 && params.print_progress) {
      printf("batch of %d calls => %d ticks, net %.3f per call\n",
             LowInt(batch.calls), LowInt(batch.ticks),
             static_cast<double>(net) / static_cast<double>(batch.calls));
    }
    min_dur = std::min(min_dur, net / batch.calls);
    cost[i] = static_cast<double>(net) / static_cast<double>(batch.calls);
    skips[i] = SkipsToReach(budget, net, batch.calls);
    num_skip = std::max(num_skip, skips[i]);
  }
  if (params.print_progress) {
    printf("res=%d max_skip=%d min_dur=%d num_skip=%d\n", LowInt(resolution),
           LowInt(params.max_skip), LowInt(min_dur), LowInt(num_skip));
  }
  if (num_skip == 0 || num_inputs == 0) return 0;

  // The stream, and where each value occurs in it.
  uint64_t copies_wanted;
  if (__builtin_mul_overflow(uint64_t{params.copies_per_skip}, num_skip,
                             &copies_wanted)) {
    copies_wanted = ~uint64_t{0};
  }
  const std::vector<size_t> stream =
      BuildStream(inputs, num_inputs, num_distinct == 1, copies_wanted);
  const StreamIndex index = IndexStream(stream, distinct);
  const std::vector<double> neighbour_cost = NeighbourCosts(cost, index);
  if (params.print_progress) {
    printf("stream of %d entries, clock step %d\n", LowInt(stream.size()),
           LowInt(step.ticks));
  }

  JudgeContext judge = {};
  judge.step = static_cast<double>(step.ticks);
  judge.clock = timing.Interruptions();
  judge.interrupt_ticks = kInterruptSeconds * timing.TicksPerSecond();
  judge.exact = exact;
  const double max_piece_ticks =
      std::max(1.0, kMaxPieceSeconds * timing.TicksPerSecond());
  SampleSeries series;
  double max_rel_mad = 0.0;
  for (size_t i = 0; i < num_distinct; ++i) {
    const PieceShape shape = ShapePieces(
        skips[i],
        cost[i] + static_cast<double>(kWindowCalls - 1) * neighbour_cost[i],
        max_piece_ticks);
    const ValuePieces pieces = BuildPieces(stream, index, cost, i, shape);
    judge.cycle = 2 * pieces.lists.size();
    // Of a sample's calls, the difference leaves out one per window: a
    // window's in the full piece and all but one in the reduced piece.
    judge.left_out_share = pieces.one_value
                               ? 1.0 / static_cast<double>(2 * kWindowCalls - 1)
                               : 0.0;
    timing.SampleLeftOut(func, arg, pieces.lists.data(), pieces.lists.size(),
                         judge, params, &series);
    const SampleEstimate e = JudgeSamples(series, judge);
    // One meaning for every figure of the value: the mean over calls.
    const double windows = static_cast<double>(shape.windows);
    const double per_call = e.ticks.value / windows;
    const double error = e.ticks.error / windows;
    // A figure within kMinErrors of its errors of none is no figure.
    if (!(per_call > kMinErrors * error)) {
      if (per_call < -kMinErrors * error) {
        Warn(__FILE__, __LINE__,
             "Measurement failed: calls of %zu took %f ticks, less than "
             "none\n",
             distinct[i], per_call);
      } else {
        Warn(__FILE__, __LINE__,
             "Measurement failed: calls of %zu took %.3f ticks, error %.3f: "
             "not resolved; %s\n",
             distinct[i], per_call, error, WhatHelps(e, shape, judge));
      }
      return 0;
    }
    FoldMaxRelMad(&max_rel_mad, error / per_call);
    if (params.print_progress) {
      printf(
          "input %zu: %d x %d windows => %.3f per call (rel_err=%4.2f%%)%s\n",
          distinct[i], LowInt(pieces.lists.size()), LowInt(shape.windows),
          per_call, max_rel_mad * 100.0, e.varies ? ", cost varies" : "");
    }
    results[i].input_value = distinct[i];
    results[i].ticks_per_call = static_cast<float>(per_call);
    results[i].worst_rel_mad = static_cast<float>(max_rel_mad);
    if (counts != nullptr) {
      CallCounts& out = counts[i];
      out = CallCounts();
      for (size_t c = 0; c < kCountChannels; ++c) {
        if (((series.valid >> c) & 1) == 0) continue;
        out.valid_bits |= 1u << c;
        out.per_call[c] =
            static_cast<float>(std::max(e.channel[c].value / windows, 0.0));
        out.scale[c] = static_cast<float>(series.scale[c]);
      }
    }
  }
  return num_distinct;
}

}  // namespace internal

size_t MeasureShort(BenchFunc func, const uint8_t* arg, const size_t* inputs,
                    size_t num_inputs, Result* results, const Params& params) {
  return internal::RecordsOrWarn([&] {
    internal::CounterShortTiming timing;
    return internal::MeasureShortWith(timing, func, arg, inputs, num_inputs,
                                      results, params);
  });
}

}  // namespace zem
