#ifndef ZEM_INTERNAL_ROBUST_STATISTICS_H_
#define ZEM_INTERNAL_ROBUST_STATISTICS_H_

// Robust estimates of tick samples: median, median absolute deviation and a
// half-range mode estimate that a minority of outliers does not move far.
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

}  // namespace internal
}  // namespace zem

#endif  // ZEM_INTERNAL_ROBUST_STATISTICS_H_
