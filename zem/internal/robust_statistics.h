#ifndef ZEM_INTERNAL_ROBUST_STATISTICS_H_
#define ZEM_INTERNAL_ROBUST_STATISTICS_H_

// Robust estimates of tick samples: median, median absolute deviation and a
// half-range mode estimate that a minority of outliers does not move far;
// of an array, or of a tally of many samples (SampleTally) with the same
// results.
// Internal to the library (header only, nothing exported, not installed).
// Broken preconditions end the process through ZEM_ASSERT.

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "zem/error_report.h"

namespace zem {
namespace internal {

// (a + b + 1) / 2, the mean rounded up when it falls on a half, without the
// overflow of forming a + b + 1.
inline uint64_t RoundedUpMean(uint64_t a, uint64_t b) {
  return (a >> 1) + (b >> 1) + ((a | b) & 1);
}

// Sorts `values` ascending in place and returns their median; of an even
// count, the rounded-up mean of the two middle values. num_values >= 1.
inline uint64_t MedianValue(uint64_t* values, size_t num_values) {
  ZEM_ASSERT(num_values != 0);
  std::sort(values, values + num_values);
  const size_t m = num_values / 2;
  if (num_values % 2 != 0) return values[m];
  return RoundedUpMean(values[m - 1], values[m]);
}

// Median of |value - center| over `values` (left unchanged); each difference
// is taken modulo 2^64 and read as signed, so the largest deviation is 2^63.
// num_values >= 1.
inline uint64_t MedianDeviation(const uint64_t* values, size_t num_values,
                                uint64_t center) {
  ZEM_ASSERT(num_values != 0);
  std::vector<uint64_t> deviations;
  deviations.reserve(num_values);
  for (size_t i = 0; i < num_values; ++i) {
    const uint64_t diff = values[i] - center;
    const bool negative = static_cast<int64_t>(diff) < 0;
    deviations.push_back(negative ? 0 - diff : diff);
  }
  return MedianValue(deviations.data(), num_values);
}

// Beyond this many distinct values, tallying costs more than it saves and
// CountSortValues sorts the array directly. With 32 the tally stays within
// about twice the time of std::sort on small arrays and beats it on large
// ones; 64 would cost up to four times as much on 256 values.
constexpr size_t kMaxTallyValues = 32;

// Sorts `values` ascending in place. Built for samples with few distinct
// values: each value is tallied by a linear search of the distinct values
// seen so far, and only the tally is sorted. Once more than kMaxTallyValues
// distinct values turn up, the array is sorted directly instead, so the cost
// stays within a constant factor of a comparison sort. Accepts num_values 0.
inline void CountSortValues(uint64_t* values, size_t num_values) {
  // A tally count is a signed 32-bit integer: arrays long enough to overflow
  // one go straight to the comparison sort.
  if (num_values > static_cast<size_t>(INT32_MAX)) {
    std::sort(values, values + num_values);
    return;
  }
  std::vector<std::pair<uint64_t, int32_t>> tally;
  for (size_t i = 0; i < num_values; ++i) {
    const uint64_t value = values[i];
    auto it = tally.begin();
    while (it != tally.end() && it->first != value) ++it;
    if (it != tally.end()) {
      ++it->second;
    } else if (tally.size() < kMaxTallyValues) {
      tally.emplace_back(value, 1);
    } else {
      std::sort(values, values + num_values);
      return;
    }
  }
  std::sort(tally.begin(), tally.end());
  uint64_t* p = values;
  for (const std::pair<uint64_t, int32_t>& entry : tally) {
    std::fill_n(p, entry.second, entry.first);
    p += entry.second;
  }
  ZEM_ASSERT(p == values + num_values);
}

// Of the `half_count` windows sorted[idx] .. sorted[idx + half_count] with idx
// from `start_idx` to start_idx + half_count - 1, returns the start of the
// narrowest (the lowest start among equally narrow ones); 0 when half_count
// is 0. Reads sorted[start_idx] .. sorted[start_idx + 2 * half_count - 1].
inline size_t NarrowestHalf(const uint64_t* sorted, size_t start_idx,
                            size_t half_count) {
  const size_t end_idx = start_idx + half_count;
  if (end_idx <= start_idx) return 0;
  // Starting at the first candidate (rather than at index 0) keeps the result
  // a candidate even when every window is 2^64 - 1 wide.
  size_t best_idx = start_idx;
  uint64_t best_width = ~uint64_t{0};
  for (size_t idx = start_idx; idx < end_idx; ++idx) {
    ZEM_ASSERT(sorted[idx] <= sorted[idx + half_count]);
    const uint64_t width = sorted[idx + half_count] - sorted[idx];
    if (width < best_width) {
      best_idx = idx;
      best_width = width;
    }
  }
  return best_idx;
}

// Mode estimate of ascending `sorted`: repeatedly keeps the narrowest half of
// the current range, then returns the single value left or the rounded-up
// mean of the first two of the two or three left. 0 for an empty array.
inline uint64_t HalfRangeMode(const uint64_t* sorted, size_t num_values) {
  if (num_values == 0) return 0;
  size_t idx = 0;
  size_t count = num_values;
  while (count >= 4) {
    count /= 2;
    idx = NarrowestHalf(sorted, idx, count);
  }
  if (count < 2) return sorted[idx];
  return RoundedUpMean(sorted[idx], sorted[idx + 1]);
}

// Samples in ascending order as runs of equal values: run i holds value
// `value` at the indices from the previous run's `end` up to its own `end`
// (exclusive). The same statistics as of the sorted array they stand for,
// in memory that grows with the distinct values, not with the samples.
struct SampleRun {
  uint64_t value;
  uint64_t end;
};
using SortedRuns = std::vector<SampleRun>;

// The run that holds the sample at `index` (< the samples' count).
inline SortedRuns::const_iterator RunAt(const SortedRuns& runs,
                                        uint64_t index) {
  const auto run = std::upper_bound(
      runs.begin(), runs.end(), index,
      [](uint64_t i, const SampleRun& r) { return i < r.end; });
  ZEM_ASSERT(run != runs.end());
  return run;
}
inline uint64_t ValueAt(const SortedRuns& runs, uint64_t index) {
  return RunAt(runs, index)->value;
}

// MedianValue of the samples `runs` stand for. At least one sample.
inline uint64_t MedianValue(const SortedRuns& runs) {
  ZEM_ASSERT(!runs.empty());
  const uint64_t n = runs.back().end;
  const uint64_t m = n / 2;
  if (n % 2 != 0) return ValueAt(runs, m);
  return RoundedUpMean(ValueAt(runs, m - 1), ValueAt(runs, m));
}

// MedianDeviation of the samples `runs` stand for. At least one sample.
inline uint64_t MedianDeviation(const SortedRuns& runs, uint64_t center) {
  ZEM_ASSERT(!runs.empty());
  SortedRuns deviations;
  deviations.reserve(runs.size());
  uint64_t begin = 0;
  for (const SampleRun& run : runs) {
    const uint64_t diff = run.value - center;
    const bool negative = static_cast<int64_t>(diff) < 0;
    // `end` holds the run's count until the deviations are in order.
    deviations.push_back({negative ? 0 - diff : diff, run.end - begin});
    begin = run.end;
  }
  std::sort(
      deviations.begin(), deviations.end(),
      [](const SampleRun& a, const SampleRun& b) { return a.value < b.value; });
  uint64_t end = 0;
  for (SampleRun& run : deviations) run.end = end += run.end;
  return MedianValue(deviations);
}

// HalfRangeMode of the samples `runs` stand for; 0 of none. Within a run
// the windows that start there all start at its value while their ends can
// only grow, so the narrowest of them starts at the run's first index (or
// at the range's first): those are the only windows compared, and the
// result is the array's.
inline uint64_t HalfRangeMode(const SortedRuns& runs) {
  if (runs.empty()) return 0;
  uint64_t idx = 0;
  uint64_t count = runs.back().end;
  while (count >= 4) {
    count /= 2;
    const uint64_t end_idx = idx + count;
    uint64_t best_idx = idx;
    uint64_t best_width = ~uint64_t{0};
    auto run = RunAt(runs, idx);
    for (uint64_t start = idx; start < end_idx;) {
      const uint64_t width = ValueAt(runs, start + count) - run->value;
      if (width < best_width) {
        best_idx = start;
        best_width = width;
      }
      start = run->end;
      ++run;
    }
    idx = best_idx;
  }
  const uint64_t first = ValueAt(runs, idx);
  if (count < 2) return first;
  return RoundedUpMean(first, ValueAt(runs, idx + 1));
}

// The samples of one estimate as a tally of their values: durations below
// kDenseTicks are counted in place, longer ones kept as they come (few of
// them fit a batch's time). However many short samples a batch takes, the
// tally stays within a few kilobytes and their count.
class SampleTally {
 public:
  static constexpr uint64_t kDenseTicks = 1024;

  void Add(uint64_t ticks) {
    ++count_;
    if (ticks < kDenseTicks) {
      if (dense_.empty()) dense_.resize(kDenseTicks);
      ++dense_[ticks];
    } else {
      sparse_.push_back(ticks);
    }
  }
  uint64_t size() const { return count_; }

  // The samples so far in ascending order.
  SortedRuns Sorted() {
    std::sort(sparse_.begin(), sparse_.end());
    SortedRuns runs;
    uint64_t end = 0;
    for (uint64_t value = 0; value < dense_.size(); ++value) {
      if (dense_[value] != 0) runs.push_back({value, end += dense_[value]});
    }
    for (const uint64_t value : sparse_) {
      if (!runs.empty() && runs.back().value == value) {
        runs.back().end = ++end;
      } else {
        runs.push_back({value, ++end});
      }
    }
    return runs;
  }

 private:
  std::vector<uint64_t> dense_;
  std::vector<uint64_t> sparse_;
  uint64_t count_ = 0;
};

}  // namespace internal
}  // namespace zem

#endif  // ZEM_INTERNAL_ROBUST_STATISTICS_H_
