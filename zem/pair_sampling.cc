// Paired sampling: the clock's real step, the two means of paired
// differences and the choice between them.

#include "zem/internal/pair_sampling.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "zem/error_report.h"
#include "zem/internal/robust_statistics.h"
#include "zem/internal/tick_timer.h"

namespace zem {
namespace internal {
namespace {

// The counter's typical jump: from a reading, read until it changes, a few
// dozen times; the median of the jumps (an interrupt only makes one jump
// longer). A counter that does not move within 2^24 reads counts as a step
// of 1 tick.
uint64_t MeasureStepTicks() {
  constexpr size_t kJumps = 33;
  constexpr uint32_t kMaxReads = uint32_t{1} << 24;
  uint64_t jumps[kJumps];
  for (uint64_t& jump : jumps) {
    const uint64_t from = platform::ReadTicks();
    uint64_t to = from;
    for (uint32_t reads = 0; to == from && reads < kMaxReads; ++reads) {
      to = platform::ReadTicks();
    }
    jump = to - from;
  }
  return std::max<uint64_t>(MedianValue(jumps, kJumps), 1);
}

// Spins of SpinSteps per tick: the spin count doubles until one run spans
// 256 steps of the clock; the fastest of three such runs (an interrupt only
// slows one).
double MeasureSpinsPerTick(uint64_t step_ticks) {
  const uint64_t span = 256 * step_ticks;
  uint64_t spins = 64;
  double best = 0.0;
  for (int runs = 0; runs < 3 && spins < (uint64_t{1} << 40);) {
    const uint64_t start = platform::ReadTicks();
    SpinSteps(spins);
    const uint64_t elapsed = platform::ReadTicks() - start;
    if (elapsed < span) {
      spins *= 2;
      continue;
    }
    best = std::max(best,
                    static_cast<double>(spins) / static_cast<double>(elapsed));
    ++runs;
  }
  return best > 0.0 ? best : 1.0;
}

// t quantiles (97.5%) over 1.96 for 1 to 9 degrees of freedom; beyond,
// 1 + 1.5 / dof (at most 1.5% above the quantile's ratio).
constexpr double kSmallSampleFactors[] = {6.48, 2.20, 1.63, 1.42, 1.32,
                                          1.25, 1.21, 1.18, 1.16};

// The standard error of a mean of `count` samples whose squared deviations
// sum to `squares`, with `dof` degrees of freedom, widened for few of them;
// infinite without any.
double StandardError(double squares, size_t count, size_t dof) {
  if (dof == 0) return std::numeric_limits<double>::infinity();
  const double factor = dof <= 9 ? kSmallSampleFactors[dof - 1]
                                 : 1.0 + 1.5 / static_cast<double>(dof);
  return factor *
         sqrt(squares / static_cast<double>(dof) / static_cast<double>(count));
}

// The mean of a set of samples with both orders of a pair (even and odd
// positions, first action first and second): the mean of the two orders'
// means, so that the instructions around the actions, which differ slightly
// between the orders, cancel however many samples of each order are in the
// set; and its standard error from the deviations about each order's mean.
struct OrderMeans {
  double sum[2] = {0.0, 0.0};
  size_t count[2] = {0, 0};

  void Add(size_t position, double value) {
    sum[position % 2] += value;
    ++count[position % 2];
  }
  size_t Count() const { return count[0] + count[1]; }
  bool Balanced() const { return count[0] != 0 && count[1] != 0; }
  // The mean of order `order` (that of all samples where one order has
  // none).
  double OrderMean(size_t order) const {
    if (!Balanced()) {
      return Count() != 0 ? (sum[0] + sum[1]) / static_cast<double>(Count())
                          : 0.0;
    }
    return sum[order] / static_cast<double>(count[order]);
  }
  double Mean() const { return 0.5 * (OrderMean(0) + OrderMean(1)); }
  // From the squared deviations about each order's mean, or, with a single
  // sample of an order, about the mean of all.
  double Error(double order_squares, double squares) const {
    if (Balanced() && Count() > 2) {
      return StandardError(order_squares, Count(), Count() - 2);
    }
    return StandardError(squares, Count(), Count() > 1 ? Count() - 1 : 0);
  }
};

// Consecutive samples of a cost that repeats every so many calls are alike
// (the slow calls fall in step with the samples for a while), so that their
// spread understates the error of their mean. The error from the means of
// kBatches runs of consecutive samples (each of whole pairs of orders) does
// not; 0 for fewer than two pairs per run.
constexpr size_t kBatches = 8;

template <class Value>
double BatchMeansError(const Value& value, size_t num_samples) {
  const size_t per_batch = num_samples / kBatches / 2 * 2;
  if (per_batch < 2) return 0.0;
  double means[kBatches];
  size_t batches = 0;
  for (size_t b = 0; b < kBatches; ++b) {
    const size_t end = b + 1 == kBatches ? num_samples : (b + 1) * per_batch;
    OrderMeans batch;
    for (size_t i = b * per_batch; i < end; ++i) {
      if (!isnan(value(i))) batch.Add(i, value(i));
    }
    if (batch.Count() != 0) means[batches++] = batch.Mean();
  }
  if (batches < 2) return 0.0;
  double sum = 0.0;
  for (size_t b = 0; b < batches; ++b) sum += means[b];
  const double mean = sum / static_cast<double>(batches);
  double squares = 0.0;
  for (size_t b = 0; b < batches; ++b) {
    squares += (means[b] - mean) * (means[b] - mean);
  }
  return StandardError(squares, batches, batches - 1);
}

// How far the central window reaches either side of the median: this many
// median absolute deviations (a normal spread keeps all but one sample in a
// thousand), and this many of the clock's steps (a paired difference lies
// within two steps of its true value either way, and the median may lie two
// steps off it the other way).
constexpr double kWindowDeviations = 5.0;
constexpr double kRoundingSteps = 4.0;

}  // namespace

ClockStep CachedClockStep() {
  static const ClockStep step = [] {
    const uint64_t ticks = MeasureStepTicks();
    return ClockStep{ticks, MeasureSpinsPerTick(ticks)};
  }();
  return step;
}

Window CentralWindow(const double* values, size_t num_values, double step) {
  std::vector<double> sorted;
  sorted.reserve(num_values);
  for (size_t i = 0; i < num_values; ++i) {
    if (!isnan(values[i])) sorted.push_back(values[i]);
  }
  if (sorted.empty()) return {1.0, 0.0};
  const auto median = [&sorted] {
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    return n % 2 != 0 ? sorted[n / 2]
                      : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
  };
  const double center = median();
  for (double& v : sorted) v = fabs(v - center);
  const double reach =
      kWindowDeviations * median() + kRoundingSteps * std::max(step, 1.0);
  return {center - reach, center + reach};
}

PairEstimate PairMeans(const int64_t* deltas, size_t num_deltas, double step) {
  ZEM_ASSERT(num_deltas != 0);
  const std::vector<double> values(deltas, deltas + num_deltas);
  const Window window = CentralWindow(values.data(), num_deltas, step);
  PairEstimate e =
      MeansWithin(deltas, nullptr, num_deltas, window.low, window.high);
  e.apart = e.samples - e.kept;
  // The rounding leaves each difference uncertain by up to about a step;
  // samples that happen to agree (their phases against the step alike) do
  // not make their mean better known than that.
  const double clock_step = std::max(step, 1.0);
  e.robust_error =
      std::max(e.robust_error, clock_step / sqrt(static_cast<double>(e.kept)));
  e.plain_error = std::max(e.plain_error,
                           clock_step / sqrt(static_cast<double>(e.samples)));
  return e;
}

PairEstimate CountMeans(const int64_t* ticks, const double* count,
                        size_t num_samples, const PairEstimate& tick_means) {
  PairEstimate e =
      MeansWithin(ticks, count, num_samples, tick_means.low, tick_means.high);
  e.timed_ticks = tick_means.timed_ticks;
  const Window own = CentralWindow(count, num_samples, 1.0);
  for (size_t i = 0; i < num_samples; ++i) {
    e.apart += count[i] < own.low || count[i] > own.high;
  }
  return e;
}

PairEstimate MeansWithin(const int64_t* ticks, const double* values,
                         size_t num_samples, double low, double high) {
  const auto value = [ticks, values](size_t i) {
    return values != nullptr ? values[i] : static_cast<double>(ticks[i]);
  };
  const auto kept = [ticks, low, high](size_t i) {
    const double t = static_cast<double>(ticks[i]);
    return t >= low && t <= high;
  };
  OrderMeans all, central;
  for (size_t i = 0; i < num_samples; ++i) {
    const double v = value(i);
    if (isnan(v)) continue;
    all.Add(i, v);
    if (kept(i)) central.Add(i, v);
  }
  const double plain = all.Mean();
  const double robust = central.Count() != 0 ? central.Mean() : plain;
  double squares[2] = {0.0, 0.0}, kept_squares[2] = {0.0, 0.0};
  for (size_t i = 0; i < num_samples; ++i) {
    const double v = value(i);
    if (isnan(v)) continue;
    squares[0] += (v - all.OrderMean(i % 2)) * (v - all.OrderMean(i % 2));
    squares[1] += (v - plain) * (v - plain);
    if (kept(i)) {
      const double k = v - central.OrderMean(i % 2);
      kept_squares[0] += k * k;
      kept_squares[1] += (v - robust) * (v - robust);
    }
  }
  PairEstimate e = {};
  e.robust = robust;
  e.robust_error = central.Error(kept_squares[0], kept_squares[1]);
  e.plain = plain;
  e.plain_error = std::max(all.Error(squares[0], squares[1]),
                           BatchMeansError(value, num_samples));
  e.samples = all.Count();
  e.kept = central.Count();
  e.low = low;
  e.high = high;
  return e;
}

bool CostVaries(const PairSums& sums, double interrupt_ticks) {
  // Chance lets a count of k events stray by about 2 sqrt(k) + 1.
  const auto reach = [](double k) { return k + 2.0 * sqrt(k) + 1.0; };
  const double interrupts =
      interrupt_ticks > 0.0 ? sums.timed_ticks / interrupt_ticks : 0.0;
  return sums.apart > reach(interrupts) + 1.0 ||
         reach(sums.apart) > sums.samples / kMaxInterruptedShare ||
         fabs(sums.plain - sums.robust) > 3.0 * sqrt(sums.plain_variance);
}

bool CostVaries(const PairSums& ticks, const PairSums* channels,
                size_t num_channels, uint32_t valid, double interrupt_ticks) {
  if (valid == 0) return CostVaries(ticks, interrupt_ticks);
  for (size_t c = 0; c < num_channels; ++c) {
    if (((valid >> c) & 1) != 0 && CostVaries(channels[c], 0.0)) return true;
  }
  return false;
}

}  // namespace internal
}  // namespace zem
