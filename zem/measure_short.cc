// MeasureShort: the cost of one call per distinct input, from short pieces of
// a shuffled stream of all inputs timed with and without that input's calls.

#include "zem/internal/measure_short.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <vector>

#include "zem/error_report.h"
#include "zem/internal/nanobenchmark.h"
#include "zem/nanobenchmark.h"

namespace zem {
namespace internal {

uint64_t CounterShortTiming::Resolution() { return CachedTimerResolution(); }
ClockStep CounterShortTiming::Step() { return CachedClockStep(); }
double CounterShortTiming::TicksPerSecond() { return CachedTicksPerSecond(); }

// The median of up to nine samples after one untimed run, fewer once they
// have taken the plan's time: enough to size the left-out calls.
uint64_t CounterShortTiming::BatchTicks(BenchFunc func, const uint8_t* arg,
                                        size_t input, uint64_t calls,
                                        const Params& params) {
  const auto call_batch = [func, arg, input, calls] {
    for (uint64_t i = 0; i < calls; ++i) func(arg, input);
  };
  constexpr size_t kSamples = 9;
  const uint64_t max_ticks = Plan(params).max_ticks;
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

PairEstimate CounterShortTiming::LoopDifference(const size_t* list,
                                                size_t long_entries,
                                                size_t short_entries,
                                                const Params& params) {
  return EstimatePairWith<CounterTicks>(ReadAll(list, long_entries),
                                        ReadAll(list, short_entries), NoShift,
                                        Plan(params));
}

PairEstimate CounterShortTiming::PieceDifference(
    BenchFunc func, const uint8_t* arg, const size_t* full, size_t num_full,
    const size_t* reduced, size_t num_reduced, const Params& params) {
  return EstimatePairWith<CounterTicks>(
      CallAll(func, arg, full, num_full),
      CallAll(func, arg, reduced, num_reduced),
      ShiftCalls(func, arg, full, num_full / kWindowCalls), Plan(params));
}

// Rounds: max_batches, within 1 to kMaxPairRounds. Time: four batch
// durations per estimate. The pause spans kDitherClockSteps steps.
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
  plan.max_ticks = SecondsToTicks(4.0 * params.batch_seconds, ticks_per_second);
  plan.step = step.ticks;
  plan.dither_spins = static_cast<uint32_t>(
      std::min(std::max(dither, static_cast<double>(kMinDitherSpins)),
               static_cast<double>(uint32_t{1} << 24)));
  plan.interrupt_ticks = kInterruptSeconds * ticks_per_second;
  return plan;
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

// Entries of the shuffled stream: copies of the inputs (of the one value,
// when all are equal), as many as left-out calls ask for, within
// kMaxStreamEntries unless the inputs alone are longer.
std::vector<size_t> BuildStream(const size_t* inputs, size_t num_inputs,
                                bool one_value, uint64_t copies_wanted) {
  const size_t copied = one_value ? 1 : num_inputs;
  const uint64_t fit = std::max<uint64_t>(kMaxStreamEntries / copied, 1);
  const size_t copies = static_cast<size_t>(std::min(copies_wanted, fit));
  std::vector<size_t> stream;
  stream.reserve(copied * copies);
  for (size_t c = 0; c < copies; ++c) {
    stream.insert(stream.end(), inputs, inputs + copied);
  }
  if (!one_value) {
    std::mt19937 rng;
    std::shuffle(stream.begin(), stream.end(), rng);
  }
  return stream;
}

// Where each distinct value occurs in the stream: the positions of value i
// are positions[first[i], first[i + 1]), ascending.
struct StreamIndex {
  std::vector<size_t> first, positions;
};

StreamIndex IndexStream(const std::vector<size_t>& stream,
                        const std::vector<size_t>& distinct) {
  StreamIndex index;
  index.first.assign(distinct.size() + 1, 0);
  std::vector<size_t> value_index(stream.size());
  for (size_t p = 0; p < stream.size(); ++p) {
    value_index[p] = static_cast<size_t>(
        std::lower_bound(distinct.begin(), distinct.end(), stream[p]) -
        distinct.begin());
    ++index.first[value_index[p] + 1];
  }
  for (size_t i = 0; i < distinct.size(); ++i) {
    index.first[i + 1] += index.first[i];
  }
  index.positions.resize(stream.size());
  std::vector<size_t> next(index.first.begin(), index.first.end() - 1);
  for (size_t p = 0; p < stream.size(); ++p) {
    index.positions[next[value_index[p]]++] = p;
  }
  return index;
}

// The left-out calls of one value in `pieces` timed pieces of `windows`
// windows each.
struct PieceShape {
  uint64_t windows, pieces;
};

// At least `wanted` left-out calls, in the fewest pieces of at most
// `max_piece_ticks` each, a window taking `window_ticks`.
PieceShape ShapePieces(uint64_t wanted, double window_ticks,
                       double max_piece_ticks) {
  const double pieces_wanted =
      ceil(static_cast<double>(wanted) * window_ticks / max_piece_ticks);
  uint64_t windows = static_cast<uint64_t>(
      ceil(static_cast<double>(wanted) / std::max(pieces_wanted, 1.0)));
  windows =
      std::min<uint64_t>(std::max<uint64_t>(windows, 1), kMaxPieceWindows);
  return {windows, (wanted + windows - 1) / windows};
}

// The paired estimates of the left-out calls summed over the pieces: of the
// ticks, and with counts of every channel that every piece had (with each
// channel's largest scale).
struct LeftOut {
  PairSums ticks;
  uint32_t valid;
  PairSums channel[kCountChannels];
  double scale[kCountChannels];
};

// Times the pieces of one value. Each window is kWindowCalls consecutive
// entries of the stream around one occurrence of the value, which the
// reduced piece leaves out; successive windows take successive occurrences
// (`occurrences`, positions in the stream) and wrap around the stream.
LeftOut TimeLeftOutCalls(ShortTiming& timing, BenchFunc func,
                         const uint8_t* arg, const std::vector<size_t>& stream,
                         const size_t* occurrences, size_t num_occurrences,
                         const PieceShape& shape, const Params& params,
                         bool counted) {
  std::vector<size_t> full(shape.windows * kWindowCalls);
  std::vector<size_t> reduced(shape.windows * (kWindowCalls - 1));
  size_t occurrence = 0;
  LeftOut left = {};
  left.valid = counted ? ~uint32_t{0} : 0;
  for (uint64_t piece = 0; piece < shape.pieces; ++piece) {
    size_t f = 0, r = 0;
    for (uint64_t w = 0; w < shape.windows; ++w) {
      const size_t at = occurrences[occurrence];
      occurrence = occurrence + 1 == num_occurrences ? 0 : occurrence + 1;
      for (size_t c = 0; c < kWindowCalls; ++c) {
        const size_t p = (at + stream.size() * kWindowCalls + c - kWindowSkip) %
                         stream.size();
        full[f++] = stream[p];
        if (c != kWindowSkip) reduced[r++] = stream[p];
      }
    }
    left.ticks.Add(timing.PieceDifference(func, arg, full.data(), full.size(),
                                          reduced.data(), reduced.size(),
                                          params));
    if (counted) {
      PairCounts piece = {};
      if (!timing.LastCounts(&piece)) piece.valid = 0;
      left.valid &= piece.valid;
      for (size_t c = 0; c < kCountChannels; ++c) {
        if (((left.valid >> c) & 1) == 0) continue;
        left.channel[c].Add(piece.channel[c]);
        left.scale[c] = std::max(left.scale[c], piece.scale[c]);
      }
    }
  }
  return left;
}

}  // namespace

size_t MeasureShortWith(ShortTiming& timing, BenchFunc func, const uint8_t* arg,
                        const size_t* inputs, size_t num_inputs,
                        Result* results, const Params& params,
                        CallCounts* counts) {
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
  double stream_ticks = 0.0;
  for (size_t i = 0; i < num_distinct; ++i) {
    stream_ticks +=
        cost[i] * static_cast<double>(index.first[i + 1] - index.first[i]);
  }
  const double mean_cost = stream_ticks / static_cast<double>(stream.size());

  // The loop's own cost per entry, for the entries a reduced piece lacks.
  const double interrupt_ticks = kInterruptSeconds * timing.TicksPerSecond();
  constexpr size_t kLoopEntries = 256;
  const std::vector<size_t> zeros(2 * kLoopEntries, 0);
  PairSums loop;
  loop.Add(timing.LoopDifference(zeros.data(), 2 * kLoopEntries, kLoopEntries,
                                 params));
  PairCounts loop_counts = {};
  if (counts != nullptr && !timing.LastCounts(&loop_counts)) {
    loop_counts.valid = 0;
  }
  PairSums loop_channels[kCountChannels];
  for (size_t c = 0; c < kCountChannels; ++c) {
    loop_channels[c].Add(loop_counts.channel[c]);
  }
  // Judged as the estimate judged it while sampling: where counts were
  // read, a few interrupted samples of the loop are no varying cost.
  const Figure loop_ticks =
      Chosen(loop, CostVaries(loop, loop_channels, kCountChannels,
                              loop_counts.valid, interrupt_ticks));
  const double loop_per_entry = loop_ticks.value / kLoopEntries;
  const double loop_error = loop_ticks.error / kLoopEntries;
  if (params.print_progress) {
    printf("stream of %d entries, loop %.3f ticks per entry, clock step %d\n",
           LowInt(stream.size()), loop_per_entry, LowInt(step.ticks));
  }

  const double max_piece_ticks =
      std::max(1.0, kMaxPieceSeconds * timing.TicksPerSecond());
  double max_rel_mad = 0.0;
  for (size_t i = 0; i < num_distinct; ++i) {
    const PieceShape shape = ShapePieces(
        skips[i], cost[i] + static_cast<double>(kWindowCalls - 1) * mean_cost,
        max_piece_ticks);
    const LeftOut left = TimeLeftOutCalls(
        timing, func, arg, stream, index.positions.data() + index.first[i],
        index.first[i + 1] - index.first[i], shape, params,
        counts != nullptr && loop_counts.valid != 0);
    const uint32_t valid = left.valid & loop_counts.valid;
    // One meaning for every figure of the value: where the calls' own cost
    // varies, the mean over all samples.
    const bool varies = CostVaries(left.ticks, left.channel, kCountChannels,
                                   valid, interrupt_ticks);
    const Figure ticks = Chosen(left.ticks, varies);
    const double left_out = static_cast<double>(shape.pieces * shape.windows);
    const double per_call = ticks.value / left_out - loop_per_entry;
    const double error = ticks.error / left_out + loop_error;
    // A figure within kMinErrors of its errors of none is no figure.
    if (!(per_call > kMinErrors * error)) {
      if (per_call < -3.0 * error) {
        Warn(__FILE__, __LINE__,
             "Measurement failed: calls of %zu took %f ticks, less than "
             "none\n",
             distinct[i], ticks.value);
      } else {
        Warn(__FILE__, __LINE__,
             "Measurement failed: calls of %zu took %.3f ticks, error %.3f: "
             "not resolved; raise max_skip or batch_seconds\n",
             distinct[i], per_call, error);
      }
      return 0;
    }
    FoldMaxRelMad(&max_rel_mad, error / per_call);
    if (params.print_progress) {
      printf(
          "input %zu: %d x %d windows => %.3f per call (rel_err=%4.2f%%)%s\n",
          distinct[i], LowInt(shape.pieces), LowInt(shape.windows), per_call,
          max_rel_mad * 100.0, varies ? ", cost varies" : "");
    }
    results[i].input_value = distinct[i];
    results[i].ticks_per_call = static_cast<float>(per_call);
    results[i].worst_rel_mad = static_cast<float>(max_rel_mad);
    if (counts != nullptr) {
      CallCounts& out = counts[i];
      out = CallCounts();
      for (size_t c = 0; c < kCountChannels; ++c) {
        if (((valid >> c) & 1) == 0) continue;
        PairSums loop_channel;
        loop_channel.Add(loop_counts.channel[c]);
        const double loop_count = Chosen(loop_channel, false).value;
        out.valid_bits |= 1u << c;
        out.per_call[c] = static_cast<float>(
            std::max(Chosen(left.channel[c], varies).value / left_out -
                         loop_count / kLoopEntries,
                     0.0));
        out.scale[c] =
            static_cast<float>(std::max(left.scale[c], loop_counts.scale[c]));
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
