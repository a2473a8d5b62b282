// The judgement of one value's paired samples: the central window, the means
// of the two orders, the errors that see drift, and which samples are the
// function's own.

#include "zem/internal/pair_estimate.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace zem {
namespace internal {
namespace {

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

// Sums of the samples of each order (even: not swapped).
struct OrderSums {
  double sum[2] = {0.0, 0.0};
  size_t count[2] = {0, 0};

  void Add(size_t order, double value) {
    sum[order] += value;
    ++count[order];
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
};

// The samples a mean takes: included, with a value.
struct Included {
  const double* values;
  const uint8_t* swapped;
  const uint8_t* include;
  bool operator()(size_t i) const {
    return include[i] != 0 && !isnan(values[i]);
  }
  size_t Order(size_t i) const { return swapped[i] != 0 ? 1 : 0; }
};

// Runs of consecutive whole cycles whose means give an error that sees
// drift: up to kBatches of them, 0 for fewer than two.
constexpr size_t kBatches = 8;

double BatchMeansError(const Included& in, size_t num_samples, size_t cycle) {
  const size_t cycles = num_samples / std::max<size_t>(cycle, 1);
  if (cycles < 2) return 0.0;
  const size_t batches = std::min(kBatches, cycles);
  const size_t per_batch = cycles / batches * std::max<size_t>(cycle, 1);
  double means[kBatches];
  size_t filled = 0;
  for (size_t b = 0; b < batches; ++b) {
    const size_t end = b + 1 == batches ? num_samples : (b + 1) * per_batch;
    OrderSums batch;
    for (size_t i = b * per_batch; i < end; ++i) {
      if (in(i)) batch.Add(in.Order(i), in.values[i]);
    }
    if (batch.Count() != 0) means[filled++] = batch.Mean();
  }
  if (filled < 2) return 0.0;
  double sum = 0.0;
  for (size_t b = 0; b < filled; ++b) sum += means[b];
  const double mean = sum / static_cast<double>(filled);
  double squares = 0.0;
  for (size_t b = 0; b < filled; ++b) {
    squares += (means[b] - mean) * (means[b] - mean);
  }
  return StandardError(squares, filled, filled - 1);
}

// How far the central window reaches either side of the median: this many
// median absolute deviations (a normal spread keeps all but one sample in a
// thousand), and this many of the clock's steps (a difference of three
// readings lies within two steps of its true value either way, and the
// median may lie two steps off it the other way).
constexpr double kWindowDeviations = 5.0;
constexpr double kRoundingSteps = 4.0;

// Samples set apart are taken as isolated events, each the lengthening of
// one piece, while at most this share of the samples is.
constexpr double kMaxIsolatedShare = 0.25;

// The function's own samples' share of the mean over calls, where every call
// of a sample is of the value: each lengthened its sample by |x| (x: its
// difference from the kept samples' mean), whichever piece it fell in, and
// the difference leaves out `share` of the sample's calls; so the mean over
// calls rises by share * sum |x| / samples, known as well as their count is.
Figure OwnTime(const double* values, const std::vector<uint8_t>& own,
               size_t num_samples, double kept_mean, double share) {
  double sum = 0.0, squares = 0.0;
  for (size_t i = 0; i < num_samples; ++i) {
    if (own[i] == 0 || isnan(values[i])) continue;
    const double x = values[i] - kept_mean;
    sum += fabs(x);
    squares += x * x;
  }
  const double n = static_cast<double>(num_samples);
  return {share * sum / n, share * sqrt(squares) / n};
}

}  // namespace

void SampleSeries::Clear() {
  ticks.clear();
  swapped.clear();
  timed.clear();
  valid = 0;
  for (size_t c = 0; c < kCountChannels; ++c) {
    counts[c].clear();
    scale[c] = 0.0;
  }
}

void SampleSeries::Reserve(size_t samples) {
  ticks.reserve(samples);
  swapped.reserve(samples);
  timed.reserve(samples);
  for (std::vector<double>& c : counts) c.reserve(samples);
}

double ChanceReach(double k) { return k + 2.0 * sqrt(k) + 1.0; }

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
      kWindowDeviations * median() + kRoundingSteps * std::max(step, 0.0);
  return {center - reach, center + reach};
}

Figure OrderMean(const double* values, const uint8_t* swapped,
                 const uint8_t* include, size_t num_samples, size_t cycle,
                 double step) {
  const Included in{values, swapped, include};
  OrderSums sums;
  for (size_t i = 0; i < num_samples; ++i) {
    if (in(i)) sums.Add(in.Order(i), values[i]);
  }
  const size_t count = sums.Count();
  if (count == 0) return {0.0, std::numeric_limits<double>::infinity()};
  const double mean = sums.Mean();
  double order_squares = 0.0, squares = 0.0;
  for (size_t i = 0; i < num_samples; ++i) {
    if (!in(i)) continue;
    const double o = values[i] - sums.OrderMean(in.Order(i));
    order_squares += o * o;
    squares += (values[i] - mean) * (values[i] - mean);
  }
  // From the deviations about each order's mean, or, with a single sample
  // of an order, about the mean of all.
  double error = sums.Balanced() && count > 2
                     ? StandardError(order_squares, count, count - 2)
                     : StandardError(squares, count, count - 1);
  error = std::max(error, BatchMeansError(in, num_samples, cycle));
  error = std::max(error, step / sqrt(static_cast<double>(count)));
  return {mean, error};
}

ClockInterruptions JudgeInterruptions(const double* durations,
                                      size_t num_durations, double step,
                                      double min_bound) {
  const Window window = CentralWindow(durations, num_durations, step);
  const double middle = 0.5 * (window.low + window.high);
  double total = 0.0, excess = 0.0, longest = 0.0;
  for (size_t i = 0; i < num_durations; ++i) {
    total += durations[i];
    if (durations[i] <= window.high) continue;
    excess += durations[i] - middle;
    longest = std::max(longest, durations[i] - middle);
  }
  ClockInterruptions clock;
  clock.share = total > 0.0 ? excess / total : 0.0;
  clock.noisy = clock.share > kNoisyShare;
  clock.bound = clock.noisy
                    ? std::numeric_limits<double>::infinity()
                    : std::max(kInterruptBoundFactor * longest, min_bound);
  return clock;
}

SampleEstimate JudgeSamples(const SampleSeries& series,
                            const JudgeContext& context) {
  SampleEstimate e = {};
  const size_t n = series.size();
  e.samples = n;
  if (n == 0) {
    e.ticks = {0.0, std::numeric_limits<double>::infinity()};
    return e;
  }
  const std::vector<double> ticks(series.ticks.begin(), series.ticks.end());
  const Window window = CentralWindow(ticks.data(), n, context.step);
  std::vector<uint8_t> kept(n), own(n, 0);
  for (size_t i = 0; i < n; ++i) {
    kept[i] = ticks[i] >= window.low && ticks[i] <= window.high;
    e.kept += kept[i];
  }
  const uint8_t* swapped = series.swapped.data();
  const Figure kept_ticks = OrderMean(ticks.data(), swapped, kept.data(), n,
                                      context.cycle, context.step);

  // Exact counts that stand apart mark work of the function's own.
  Window exact[kCountChannels];
  const uint32_t exact_valid = context.exact & series.valid;
  for (size_t c = 0; c < kCountChannels; ++c) {
    if (((exact_valid >> c) & 1) != 0) {
      exact[c] = CentralWindow(series.counts[c].data(), n, 0.0);
    }
  }
  double timed = 0.0;
  for (size_t i = 0; i < n; ++i) {
    timed += series.timed[i];
    if (kept[i] != 0) continue;
    ++e.apart;
    bool mine = fabs(ticks[i] - kept_ticks.value) > context.clock.bound;
    for (size_t c = 0; c < kCountChannels && !mine; ++c) {
      if (((exact_valid >> c) & 1) == 0) continue;
      const double v = series.counts[c][i];
      mine = v < exact[c].low || v > exact[c].high;
    }
    own[i] = mine;
    e.own += mine;
  }
  // More samples set apart than interruptions explain: they cannot all be
  // interruptions, and which are is unknown, so all count. A noisy clock is
  // interrupted as often as the host takes the processor.
  const double interruptions = timed / context.interrupt_ticks;
  const double interrupted = static_cast<double>(n) / kMaxInterruptedShare;
  const bool too_often =
      !context.clock.noisy &&
      static_cast<double>(e.apart - e.own) > ChanceReach(interruptions) + 1.0;
  if (too_often ||
      static_cast<double>(e.apart) > ChanceReach(interrupted) + 1.0) {
    for (size_t i = 0; i < n; ++i) own[i] = kept[i] == 0;
    e.own = e.apart;
  }
  e.varies = e.own != 0;

  // The same judgement for the ticks and every count.
  const bool isolated = context.left_out_share > 0.0 &&
                        static_cast<double>(e.apart) <=
                            kMaxIsolatedShare * static_cast<double>(n);
  std::vector<uint8_t> mean_over_calls(n);
  for (size_t i = 0; i < n; ++i) mean_over_calls[i] = kept[i] | own[i];
  const auto judged = [&](const double* values, const Figure& kept_mean,
                          double step) -> Figure {
    if (!e.varies) return kept_mean;
    if (isolated) {
      const Figure add =
          OwnTime(values, own, n, kept_mean.value, context.left_out_share);
      return {kept_mean.value + add.value,
              sqrt(kept_mean.error * kept_mean.error + add.error * add.error)};
    }
    return OrderMean(values, swapped, mean_over_calls.data(), n, context.cycle,
                     step);
  };
  e.ticks = judged(ticks.data(), kept_ticks, context.step);
  for (size_t c = 0; c < kCountChannels; ++c) {
    if (((series.valid >> c) & 1) == 0) continue;
    const double* counts = series.counts[c].data();
    e.channel[c] = judged(
        counts, OrderMean(counts, swapped, kept.data(), n, context.cycle, 0.0),
        0.0);
  }
  return e;
}

}  // namespace internal
}  // namespace zem
