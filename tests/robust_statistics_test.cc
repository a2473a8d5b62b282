/*
 * Checks median, median deviation, half-range mode and counting sort on unsigned 64-bit samples,
 * first on worked cases and then on random arrays. The random tests compare each result with a
 * slower reference built from plain sorts, exhaustive search and 128-bit arithmetic. The same
 * statistics are also taken from a SampleTally, which is filled with Add and turned into
 * SortedRuns by Sorted, and must agree with those of the plain array. Random generators have fixed
 * seeds, so a failing round can be repeated.
 */
#include "zem/internal/robust_statistics.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using zem::internal::CountSortValues;
using zem::internal::HalfRangeMode;
using zem::internal::kMaxTallyValues;
using zem::internal::MedianDeviation;
using zem::internal::MedianValue;
using zem::internal::NarrowestHalf;
using zem::internal::SampleTally;
using zem::internal::SortedRuns;
using Values = std::vector<uint64_t>;

constexpr uint64_t kMax = ~uint64_t{0};
// The value at which a difference read as signed turns negative: 2^63 becomes the lowest int64_t,
// whose magnitude doesn't fit that type.
constexpr uint64_t kHalf = uint64_t{1} << 63;

// ---------------------------------------------------------------------------
// Reference implementations: plain sorts, brute-force window search and
// 128-bit arithmetic.

uint64_t ReferenceMean(uint64_t a, uint64_t b) {
  // The wide sum keeps the carry, and adding 1 rounds halves up: 1 and 2 give 4 >> 1 = 2, and kMax
  // and 0 give 2^63.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) + b + 1) >>
                               1);
}

// Takes a copy, so the caller's order survives the sort. The array must not be empty, since an
// even count reads v[m - 1].
uint64_t ReferenceMedian(Values v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : ReferenceMean(v[m - 1], v[m]);
}

uint64_t ReferenceDeviation(const Values& v, uint64_t center) {
  Values deviations;
  for (const uint64_t x : v) {
    // The subtraction wraps in 64 bits and is then read as signed, so kMax with center 0 is -1 and
    // deviates by 1. Widening before the negation lets the lowest int64_t become 2^63 without
    // overflow.
    const __int128 d = static_cast<__int128>(static_cast<int64_t>(x - center));
    deviations.push_back(static_cast<uint64_t>(d < 0 ? -d : d));
  }
  return ReferenceMedian(deviations);
}

// Every candidate window's width, then the first of the smallest.
size_t ReferenceNarrowest(const Values& sorted, size_t start, size_t half) {
  // Returns 0 rather than `start`, as the case with start 3 and half 0 expects; it also keeps
  // min_element away from an empty list.
  if (half == 0) return 0;
  std::vector<unsigned __int128> widths;
  // The highest index read is start + 2 * half - 1, so the caller has to keep start + 2 * half
  // within the array.
  for (size_t idx = start; idx < start + half; ++idx) {
    widths.push_back(sorted[idx + half] - sorted[idx]);
  }
  return start +
         static_cast<size_t>(std::min_element(widths.begin(), widths.end()) -
                             widths.begin());
}

uint64_t ReferenceMode(const Values& sorted) {
  size_t idx = 0;
  size_t count = sorted.size();
  // Each pass keeps the narrowest half, until one to three values remain; one is left only when
  // the input had one. For {1, 2, 3, 4, 5} the count drops to 2, both widths are 2, the first
  // window wins, and the mean of 1 and 2 rounds up to 2. Three values never enter the loop, so the
  // third is ignored.
  while (count >= 4) {
    count /= 2;
    idx = ReferenceNarrowest(sorted, idx, count);
  }
  return count < 2 ? sorted[idx] : ReferenceMean(sorted[idx], sorted[idx + 1]);
}

// Random arrays holding exactly min(num_distinct, size) distinct values, which
// are spread over the whole 64-bit range or packed near a base (as tick
// samples are).
Values RandomValues(std::mt19937_64& rng, size_t size, size_t num_distinct,
                    bool wide) {
  std::set<uint64_t> pool;
  // The shift keeps the base below 2^60, so adding the small offsets can't wrap around.
  const uint64_t base = rng() >> 4;
  while (pool.size() < std::min(num_distinct, size)) {
    // The set drops duplicates, so the loop runs until enough distinct values exist. The narrow
    // range holds four times as many candidates as are needed, so it can always finish.
    // num_distinct must not be 0.
    pool.insert(wide ? rng() : base + rng() % (4 * num_distinct));
  }
  // Starting with one copy of each pool value guarantees that all of them occur; the filling then
  // repeats only those. The set yields ascending order, hence the shuffle.
  Values v(pool.begin(), pool.end());
  while (v.size() < size) v.push_back(v[rng() % pool.size()]);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

// ---------------------------------------------------------------------------

TEST(RobustStatisticsTest, MedianValueOfWorkedCases) {
  struct Case {
    Values values;
    uint64_t median;
  } cases[] = {
      {{5}, 5},
      {{1, 2}, 2},
      {{3, 1, 2}, 2},
      {{4, 1, 3, 2}, 3},
      {{7, 7, 8, 8}, 8},
      // Rounded-up means whose sum does not fit 64 bits.
      {{kMax, kMax}, kMax},
      {{kMax, kMax - 1}, kMax},
      {{kMax, 0}, kHalf},
      {{kMax - 2, kMax}, kMax - 1},
  };
  for (Case& c : cases) {
    Values v = c.values;
    EXPECT_EQ(MedianValue(v.data(), v.size()), c.median);
    std::sort(c.values.begin(), c.values.end());
    EXPECT_EQ(v, c.values) << "the whole array is sorted in place";
  }
}

TEST(RobustStatisticsTest, MedianDeviationOfWorkedCases) {
  struct Case {
    Values values;
    uint64_t center;
    uint64_t deviation;
  } cases[] = {
      {{10, 20, 30}, 20, 10},
      {{1, 2}, 5, 4},
      {{10, 20, 30, 45}, 20, 10},
      {{20, 20, 20}, 20, 0},
      // Differences are read as signed 64-bit numbers.
      {{0}, kHalf, kHalf},
      {{kMax}, 0, 1},
      {{kHalf - 1, kHalf + 1}, kHalf, 1},
  };
  for (const Case& c : cases) {
    const Values before = c.values;
    EXPECT_EQ(MedianDeviation(c.values.data(), c.values.size(), c.center),
              c.deviation);
    EXPECT_EQ(c.values, before) << "the caller's array is only read";
  }
}

TEST(RobustStatisticsTest, CountSortValuesSortsWorkedCases) {
  Values v = {3, 1, 3, 2, 1, 3};
  CountSortValues(v.data(), v.size());
  EXPECT_EQ(v, (Values{1, 1, 2, 3, 3, 3}));

  Values empty;
  CountSortValues(empty.data(), 0);
  CountSortValues(nullptr, 0);
  EXPECT_TRUE(empty.empty());

  // Both ends of the range occur as ordinary values, so neither can serve as a marker for an empty
  // slot.
  Values extremes = {kMax, 0, kHalf, kMax, 0};
  CountSortValues(extremes.data(), extremes.size());
  EXPECT_EQ(extremes, (Values{0, 0, kHalf, kMax, kMax}));
}

// Few distinct values take the tally, many the comparison sort; the boundary
// lies between kMaxTallyValues and one more. Both give a plain ascending sort.
TEST(RobustStatisticsTest, CountSortValuesMatchesSortOnBothPaths) {
  std::mt19937_64 rng(12345);
  const size_t distinct_counts[] = {
      1, 2, 7, kMaxTallyValues - 1, kMaxTallyValues, kMaxTallyValues + 1, 200};
  for (const size_t num_distinct : distinct_counts) {
    for (int round = 0; round < 20; ++round) {
      const size_t size = num_distinct + rng() % 600;
      Values v = RandomValues(rng, size, num_distinct, round % 2 == 0);
      Values expected = v;
      std::sort(expected.begin(), expected.end());
      CountSortValues(v.data(), v.size());
      ASSERT_EQ(v, expected) << num_distinct << " distinct, size " << size;
    }
  }
  // One distinct value more than the tally holds, arriving last.
  Values v;
  // Fills the tally with multiples of 10, three of each, in descending order. The final 5 is then
  // both one value too many and the smallest, so it has to move to the front without losing any
  // counts.
  for (uint64_t i = kMaxTallyValues; i > 0; --i) v.insert(v.end(), 3, i * 10);
  v.push_back(5);
  Values expected = v;
  std::sort(expected.begin(), expected.end());
  CountSortValues(v.data(), v.size());
  EXPECT_EQ(v, expected);
}

// A window's width is sorted[idx + half_count] - sorted[idx], and the result is an index into the
// whole array, not an offset from start_idx. Where each width is kMax, a search that begins with
// kMax as its minimum and accepts only smaller widths must still return start_idx.
TEST(RobustStatisticsTest, NarrowestHalfOfWorkedCases) {
  struct Case {
    Values sorted;
    size_t start_idx;
    size_t half_count;
    size_t result;
  } cases[] = {
      {{1, 2, 4, 8}, 0, 2, 0},            // widths 3 and 6
      {{1, 3, 5, 7}, 0, 2, 0},            // widths 4 and 4: the first wins
      {{5, 6, 7, 7, 8, 20}, 1, 2, 1},     // widths 1 and 1
      {{1, 10, 11, 12, 30}, 1, 2, 1},     // widths 2 and 19
      {{1, 2, 50, 51, 52, 60}, 0, 3, 2},  // widths 50, 50, 10
      {{1, 2, 3, 4}, 0, 0, 0},
      {{1, 2, 3, 4}, 3, 0, 0},
      // Every window as wide as possible: still a candidate start.
      {{0, 0, kMax, kMax}, 1, 1, 1},
      {{0, 0, kMax, kMax}, 0, 2, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NarrowestHalf(c.sorted.data(), c.start_idx, c.half_count),
              c.result)
        << c.start_idx << " " << c.half_count;
  }
}

TEST(RobustStatisticsTest, HalfRangeModeOfWorkedCases) {
  struct Case {
    Values sorted;
    uint64_t mode;
  } cases[] = {
      {{7}, 7},
      {{10, 13}, 12},
      {{10, 20, 30}, 15},  // the first two of three, not the median
      {{1, 2, 3, 100}, 2},
      {{1, 2, 3, 4, 5}, 2},
      {{100, 100, 100, 101, 101, 150, 300, 900}, 100},
      {{kMax - 1, kMax}, kMax},
      {{0, kMax}, kHalf},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HalfRangeMode(c.sorted.data(), c.sorted.size()), c.mode);
  }
  // Empty: nothing is read.
  EXPECT_EQ(HalfRangeMode(nullptr, 0), 0u);
}

TEST(RobustStatisticsTest, RandomArraysMatchReferences) {
  std::mt19937_64 rng(777);
  for (int round = 0; round < 400; ++round) {
    const size_t size = 1 + rng() % 300;
    const size_t num_distinct =
        round % 3 == 0 ? 1 + rng() % 4 : 1 + rng() % 400;
    const bool wide = round % 2 == 0;
    const Values original = RandomValues(rng, size, num_distinct, wide);
    Values sorted = original;
    std::sort(sorted.begin(), sorted.end());

    Values v = original;
    ASSERT_EQ(MedianValue(v.data(), v.size()), ReferenceMedian(original));
    const uint64_t center = wide ? rng() : original[rng() % size];
    ASSERT_EQ(MedianDeviation(original.data(), size, center),
              ReferenceDeviation(original, center));
    ASSERT_EQ(HalfRangeMode(sorted.data(), size), ReferenceMode(sorted))
        << "size " << size << ", round " << round;
    // These limits keep the windows inside the array: with size 5 and half 2, start is 0 or 1, and
    // the highest index read is 4.
    const size_t half = rng() % (size / 2 + 1);
    const size_t start = rng() % (size - 2 * half + 1);
    ASSERT_EQ(NarrowestHalf(sorted.data(), start, half),
              ReferenceNarrowest(sorted, start, half));
  }
}

// The tally gives the array's statistics, its values counted in place (below
// kDenseTicks), kept (above) or both; the samples arrive unsorted.
TEST(RobustStatisticsTest, TallyMatchesReferences) {
  std::mt19937_64 rng(4242);
  for (int round = 0; round < 300; ++round) {
    const size_t size = 1 + rng() % 400;
    const size_t num_distinct =
        round % 3 == 0 ? 1 + rng() % 4 : 1 + rng() % 300;
    Values original = RandomValues(rng, size, num_distinct, round % 4 == 0);
    if (round % 4 == 1) {  // straddling the dense range's end
      for (uint64_t& x : original) {
        // Spreads the samples from 600 below kDenseTicks to 599 above it, so one tally usually
        // holds both kinds.
        x = SampleTally::kDenseTicks - 600 + x % 1200;
      }
    } else if (round % 4 == 2) {  // short samples
      for (uint64_t& x : original) x %= 64;
    }
    SampleTally tally;
    for (const uint64_t x : original) tally.Add(x);
    ASSERT_EQ(tally.size(), size);
    const SortedRuns runs = tally.Sorted();
    // Counted afresh from the samples, because the remainders taken above can merge values that
    // were distinct.
    ASSERT_EQ(runs.size(),
              std::set<uint64_t>(original.begin(), original.end()).size());
    Values sorted = original;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(MedianValue(runs), ReferenceMedian(original)) << round;
    ASSERT_EQ(HalfRangeMode(runs), ReferenceMode(sorted)) << round;
    for (const uint64_t center : {original[rng() % size], uint64_t{rng()}}) {
      ASSERT_EQ(MedianDeviation(runs, center),
                ReferenceDeviation(original, center))
          << round;
    }
  }
  EXPECT_EQ(HalfRangeMode(SortedRuns()), 0u);
}

// Millions of samples of a few values take a tally of a few runs.
TEST(RobustStatisticsTest, TallyOfManySamplesKeepsItsRuns) {
  SampleTally tally;
  // Every seventh sample is 5, which makes 428572 of them against 2571428 fours, so the median and
  // the mode are 4 and more than half of the deviations are 0.
  for (uint64_t i = 0; i < 3000000; ++i) tally.Add(4 + (i % 7 == 0));
  tally.Add(100000);
  const SortedRuns runs = tally.Sorted();
  ASSERT_EQ(runs.size(), 3u);
  // `end` is a running total over the runs, so the last one equals the number of samples.
  EXPECT_EQ(runs[2].end, 3000001u);
  EXPECT_EQ(MedianValue(runs), 4u);
  EXPECT_EQ(HalfRangeMode(runs), 4u);
  EXPECT_EQ(MedianDeviation(runs, 4), 0u);
}

// Default abort line: "Abort at robust_statistics.h:<line>: Assert <text>: ".
std::string AssertLine(const std::string& condition) {
  // The condition becomes part of a regular expression, so callers have to escape brackets and
  // plus signs themselves.
  return "Abort at robust_statistics\\.h:[0-9]+: Assert " + condition + ": \n";
}

TEST(RobustStatisticsDeathTest, EmptyArraysAbort) {
  uint64_t none[1] = {0};
  EXPECT_DEATH(MedianValue(none, 0), AssertLine("num_values != 0"));
  EXPECT_DEATH(MedianDeviation(none, 0, 0), AssertLine("num_values != 0"));
}

TEST(RobustStatisticsDeathTest, UnsortedWindowAborts) {
  const Values unsorted = {1, 9, 2, 3};  // window 1: 9 .. 3
  EXPECT_DEATH(NarrowestHalf(unsorted.data(), 0, 2),
               AssertLine("sorted\\[idx\\] <= sorted\\[idx \\+ half_count\\]"));
  // Other disorder goes unnoticed.
  const Values disordered = {1, 9, 3, 10};
  // Only the two ends of each window are compared: 1 with 3 and 9 with 10 are in order, and the 9
  // before the 3 is never checked. Sorting remains the caller's duty.
  EXPECT_EQ(NarrowestHalf(disordered.data(), 0, 2), 1u);  // widths 2 and 1
}

}  // namespace
