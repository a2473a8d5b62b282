// The measurement driver on substituted timing: list construction, record
// arithmetic, progress lines and failure paths, with exact figures.

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tests/support/warnings.h"
#include "zem/error_report.h"
#include "zem/internal/nanobenchmark.h"
#include "zem/nanobenchmark.h"

namespace {

using zem::Params;
using zem::Result;
using List = std::vector<size_t>;

size_t Identity(const void*, size_t input) { return input; }

// Timing by formula: one call of value v costs cost[v] ticks (a fraction for
// calls shorter than a tick; sums are rounded down), reading one list entry
// `per_entry` ticks. Records every list it is given, and the pieces it is
// timed in; any figure can be overridden.
class FakeTiming : public zem::internal::MeasureTiming {
 public:
  uint64_t resolution = 0;
  std::map<size_t, double> cost;
  uint64_t per_entry = 2;
  // Relative deviations reported by successive totals (0 when exhausted).
  std::vector<double> rel_mads;
  // Overrides by call index (totals: 0 = replicated list).
  std::vector<uint64_t> overheads, totals;

  double ticks_per_second = 1e6;  // pieces of 50 ticks

  std::vector<size_t> call_values;
  std::vector<List> overhead_lists, total_lists;
  // Piece lengths of every list, overheads and totals in order.
  std::vector<size_t> piece_entries;

  uint64_t Resolution() override { return resolution; }
  double TicksPerSecond() override { return ticks_per_second; }

  uint64_t CallTicks(zem::BenchFunc, const uint8_t*, size_t input,
                     const Params&) override {
    call_values.push_back(input);
    return static_cast<uint64_t>(cost.at(input));
  }

  uint64_t OverheadTicks(const size_t* list, size_t num_entries, size_t piece,
                         const Params&) override {
    piece_entries.push_back(piece);
    overhead_lists.emplace_back(list, list + num_entries);
    const size_t i = overhead_lists.size() - 1;
    return i < overheads.size() ? overheads[i] : per_entry * num_entries;
  }

  uint64_t TotalTicks(zem::BenchFunc, const uint8_t*, const size_t* list,
                      size_t num_entries, size_t piece, const Params&,
                      double* max_rel_mad) override {
    piece_entries.push_back(piece);
    total_lists.emplace_back(list, list + num_entries);
    const size_t i = total_lists.size() - 1;
    zem::internal::FoldMaxRelMad(max_rel_mad,
                                 i < rel_mads.size() ? rel_mads[i] : 0.0);
    if (i < totals.size()) return totals[i];
    double ticks = static_cast<double>(per_entry * num_entries);
    for (size_t k = 0; k < num_entries; ++k) ticks += cost.at(list[k]);
    return static_cast<uint64_t>(ticks);
  }
};

using zem_test::warnings;

// What one MeasureWith call returned, wrote and printed.
struct Outcome {
  size_t returned;
  std::vector<Result> results;
  std::string output;
};

const Result kUntouched = {0xDEAD, -1.0f, -1.0f};

Outcome MeasureOn(FakeTiming& timing, const List& inputs,
                  const Params& params) {
  Outcome run;
  run.results.assign(inputs.size() + 1, kUntouched);
  testing::internal::CaptureStdout();
  run.returned =
      zem::internal::MeasureWith(timing, &Identity, nullptr, inputs.data(),
                                 inputs.size(), run.results.data(), params);
  run.output = testing::internal::GetCapturedStdout();
  return run;
}

bool Untouched(const Result& r) {
  return r.input_value == kUntouched.input_value &&
         r.ticks_per_call == kUntouched.ticks_per_call &&
         r.worst_rel_mad == kUntouched.worst_rel_mad;
}

Params DriverParams(size_t max_skip, size_t copies_per_skip) {
  Params p;
  p.max_skip = max_skip;
  p.copies_per_skip = copies_per_skip;
  p.print_progress = true;
  return p;
}

std::map<size_t, size_t> Counts(const List& list) {
  std::map<size_t, size_t> counts;
  for (const size_t v : list) ++counts[v];
  return counts;
}

// The list without `num_skip` occurrences of `value`, built independently:
// the ordinals left out are the first num_skip of 0 .. count - 1 shuffled by
// a fresh default-seeded MT19937.
List ExpectedReduced(const List& replicated, size_t value, size_t num_skip) {
  std::vector<uint32_t> ordinals(Counts(replicated)[value]);
  std::iota(ordinals.begin(), ordinals.end(), 0u);
  std::mt19937 rng;
  std::shuffle(ordinals.begin(), ordinals.end(), rng);
  ordinals.resize(num_skip);
  List reduced;
  uint32_t ordinal = 0;
  for (const size_t v : replicated) {
    if (v == value && std::find(ordinals.begin(), ordinals.end(), ordinal++) !=
                          ordinals.end()) {
      continue;
    }
    reduced.push_back(v);
  }
  return reduced;
}

class MeasureDriverTest : public testing::Test {
 protected:
  void SetUp() override { timing_.cost = {{1, 10}, {2, 20}, {3, 30}, {7, 15}}; }

  FakeTiming timing_;

 private:
  zem_test::WarningRecorder recorder_;
};

// Inputs 3, 1, 3, 2 with max_skip 100 and the cheapest call 10 ticks: ten
// calls left out per value, two copies per left-out call.
TEST_F(MeasureDriverTest, RecordsPerDistinctValueInAscendingOrder) {
  const List inputs = {3, 1, 3, 2};
  const Outcome run = MeasureOn(timing_, inputs, DriverParams(100, 2));
  ASSERT_EQ(run.returned, 3u);
  EXPECT_EQ(timing_.call_values, (List{1, 2, 3}));
  const size_t values[] = {1, 2, 3};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(run.results[i].input_value, values[i]);
    EXPECT_EQ(run.results[i].ticks_per_call, 10.0f * values[i]);
    EXPECT_EQ(run.results[i].worst_rel_mad, 0.0f);
  }
  EXPECT_TRUE(Untouched(run.results[3]));
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(run.output,
            "res=0 max_skip=100 min_dur=10 num_skip=10\n"
            "#inputs=   80,   70 overhead=  160,  140\n");

  // The replicated list: 20 copies of the inputs, so 3 twice as often.
  ASSERT_EQ(timing_.total_lists.size(), 4u);
  const List& replicated = timing_.total_lists[0];
  EXPECT_EQ(Counts(replicated),
            (std::map<size_t, size_t>{{1, 20}, {2, 20}, {3, 40}}));
  // Overheads: the replicated list, then the reduced list's zeros.
  ASSERT_EQ(timing_.overhead_lists.size(), 2u);
  EXPECT_EQ(timing_.overhead_lists[0], replicated);
  EXPECT_EQ(timing_.overhead_lists[1], List(70, 0));
  // Each reduced list leaves out ten occurrences of its value, nothing else.
  for (size_t i = 0; i < 3; ++i) {
    std::map<size_t, size_t> expected = Counts(replicated);
    expected[values[i]] -= 10;
    EXPECT_EQ(Counts(timing_.total_lists[1 + i]), expected) << values[i];
  }
  // Every list in pieces of one length: 50 ticks at the inputs' mean cost,
  // (30 + 10 + 30 + 20) / 4 ticks, is 2 entries.
  EXPECT_EQ(timing_.piece_entries, std::vector<size_t>(6, 2));
}

// A piece is about kPieceSeconds of calls at their mean cost, at least one
// call, and a list has at most kMaxPieces of them.
TEST(PieceEntriesTest, FiftyMicrosecondsOfCallsWithinBounds) {
  constexpr size_t kLong = size_t{1} << 23;
  const struct {
    double mean_call_ticks, ticks_per_second;
    size_t num_entries, piece_entries;
  } cases[] = {
      {22.5, 1e6, 80, 2},           // 50 ticks a piece
      {5.0, 62.5e6, 25600, 625},    // 3125 ticks a piece
      {1000.0, 1e6, 80, 1},         // a call longer than a piece
      {1.0, 1e9, kLong, 50000},     // short calls, a long list
      {1000.0, 1e6, kLong, 128},    // long calls, a long list: 2^16 pieces
      {20.0, 1e6, kLong + 1, 129},  // pieces rounded up
      {20.0, 0.0, 10, 1},           // an unusable rate: pieces of one call
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zem::internal::PieceEntries(c.mean_call_ticks, c.ticks_per_second,
                                          c.num_entries),
              c.piece_entries)
        << c.mean_call_ticks << " " << c.ticks_per_second << " "
        << c.num_entries;
  }
}

// Every shuffle starts from a fresh MT19937 with the default seed: the lists
// equal ones built independently that way, and two calls build the same.
TEST_F(MeasureDriverTest, ShufflesStartFromFreshDefaultEngine) {
  const List inputs = {3, 1, 3, 2};
  MeasureOn(timing_, inputs, DriverParams(100, 2));
  FakeTiming again;
  again.cost = timing_.cost;
  MeasureOn(again, inputs, DriverParams(100, 2));
  EXPECT_EQ(again.total_lists, timing_.total_lists);
  EXPECT_EQ(again.overhead_lists, timing_.overhead_lists);

  List expected;
  for (int i = 0; i < 20; ++i) {
    expected.insert(expected.end(), inputs.begin(), inputs.end());
  }
  EXPECT_NE(timing_.total_lists[0], expected) << "not shuffled";
  std::mt19937 rng;
  std::shuffle(expected.begin(), expected.end(), rng);
  ASSERT_EQ(timing_.total_lists[0], expected);
  const size_t values[] = {1, 2, 3};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(timing_.total_lists[1 + i],
              ExpectedReduced(expected, values[i], 10))
        << values[i];
  }
}

// One distinct value: copies_per_skip x num_skip copies, however many inputs.
TEST_F(MeasureDriverTest, SingleDistinctValue) {
  const Outcome run = MeasureOn(timing_, List(5, 7), DriverParams(45, 3));
  ASSERT_EQ(run.returned, 1u);
  EXPECT_EQ(run.results[0].input_value, 7u);
  EXPECT_EQ(run.results[0].ticks_per_call, 15.0f);
  EXPECT_TRUE(Untouched(run.results[1]));
  EXPECT_EQ(timing_.call_values, List{7});
  ASSERT_EQ(timing_.total_lists.size(), 2u);
  EXPECT_EQ(timing_.total_lists[0], List(9, 7));  // num_skip 3
  EXPECT_EQ(timing_.total_lists[1], List(6, 7));
}

// ticks_per_call is the net difference times the single-precision
// reciprocal of num_skip; the resolution comes off each single call first.
TEST_F(MeasureDriverTest, NetTicksPerLeftOutCall) {
  timing_.resolution = 5;
  timing_.cost = {{1, 35}, {2, 100}};  // min_dur 30: num_skip 3 for 90
  const Outcome run = MeasureOn(timing_, {2, 1}, DriverParams(90, 1));
  ASSERT_EQ(run.returned, 2u);
  EXPECT_EQ(run.results[0].ticks_per_call, 105.0f * (1.0f / 3.0f));
  EXPECT_EQ(run.results[1].ticks_per_call, 300.0f * (1.0f / 3.0f));
  EXPECT_EQ(run.output.substr(0, run.output.find('\n')),
            "res=5 max_skip=90 min_dur=30 num_skip=3");
}

// Nothing to measure: no warning, no record, no list.
TEST_F(MeasureDriverTest, NothingToMeasureReturnsZeroQuietly) {
  const struct {
    const char* name;
    List inputs;
    uint64_t resolution;
    size_t max_skip;
    const char* line;
  } cases[] = {
      {"max_skip 0", {1, 2}, 0, 0, "res=0 max_skip=0 min_dur=10 num_skip=0\n"},
      {"estimate equal to the resolution",
       {1, 2},
       10,
       100,
       "res=10 max_skip=100 min_dur=0 num_skip=0\n"},
      {"estimate below the resolution",
       {2, 1},
       15,
       100,
       "res=15 max_skip=100 min_dur=0 num_skip=0\n"},
      {"no inputs", {}, 3, 100, "res=3 max_skip=100 min_dur=-1 num_skip=0\n"},
  };
  for (const auto& c : cases) {
    FakeTiming timing;
    timing.cost = timing_.cost;
    timing.resolution = c.resolution;
    const Outcome run =
        MeasureOn(timing, c.inputs, DriverParams(c.max_skip, 2));
    EXPECT_EQ(run.returned, 0u) << c.name;
    EXPECT_EQ(run.output, c.line) << c.name;
    EXPECT_TRUE(std::all_of(run.results.begin(), run.results.end(), Untouched))
        << c.name;
    EXPECT_TRUE(timing.overhead_lists.empty()) << c.name;
    EXPECT_TRUE(timing.total_lists.empty()) << c.name;
  }
  EXPECT_TRUE(warnings.empty());
}

TEST_F(MeasureDriverTest, ZeroCopiesPerSkipIsRefused) {
  const Outcome run = MeasureOn(timing_, {1, 2}, DriverParams(100, 0));
  EXPECT_EQ(run.returned, 0u);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "Measurement failed: copies_per_skip is 0, must be "
                          "at least 1\n"});
  EXPECT_TRUE(timing_.overhead_lists.empty());
  EXPECT_TRUE(Untouched(run.results[0]));
}

// List sizes that do not fit 64 bits or a vector are refused before anything
// is allocated or timed, never wrapped: copies_per_skip x num_skip wrapping
// to 1 once gave three records of 20 ticks for calls of 10, 20 and 30.
TEST_F(MeasureDriverTest, ImpossibleListSizeIsRefused) {
  constexpr size_t kWrapsTo1 = 0xAAAAAAAAAAAAAAABull;  // x 3 = 2^65 + 1
  const struct {
    const char* name;
    List inputs;
    size_t max_skip, copies_per_skip;
    const char* warning;
  } cases[] = {
      {"copies wrap to 1",
       {1, 2, 3},
       30,
       kWrapsTo1,
       "Measurement failed: list of 3 x 12297829382473034411 x 3 entries is "
       "too long\n"},
      {"copies wrap below num_skip, one distinct value",
       {7, 7},
       45,
       kWrapsTo1,
       "Measurement failed: list of 1 x 12297829382473034411 x 3 entries is "
       "too long\n"},
      {"copies fit, inputs x copies wraps",
       {1, 2, 3, 1},
       30,
       size_t{1} << 61,
       "Measurement failed: list of 4 x 2305843009213693952 x 3 entries is "
       "too long\n"},
      {"fits 64 bits, not a vector",
       {7},
       15,
       size_t{1} << 61,
       "Measurement failed: list of 1 x 2305843009213693952 x 1 entries is "
       "too long\n"},
      {"num_skip alone too long",
       {1, 2},
       ~size_t{0},
       1,
       "Measurement failed: list of 2 x 1 x 1844674407370955162 entries is "
       "too long\n"},
  };
  for (const auto& c : cases) {
    FakeTiming timing;
    timing.cost = timing_.cost;
    warnings.clear();
    const Outcome run = MeasureOn(timing, c.inputs,
                                  DriverParams(c.max_skip, c.copies_per_skip));
    EXPECT_EQ(run.returned, 0u) << c.name;
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.name;
    EXPECT_TRUE(std::all_of(run.results.begin(), run.results.end(), Untouched))
        << c.name;
    EXPECT_TRUE(timing.overhead_lists.empty()) << c.name;
  }
}

TEST_F(MeasureDriverTest, WorstRelMadIsARunningMaximum) {
  timing_.rel_mads = {0.1, 0.05, 0.3, 0.2};  // replicated list first
  const Outcome run = MeasureOn(timing_, {1, 2, 3}, DriverParams(100, 1));
  ASSERT_EQ(run.returned, 3u);
  EXPECT_EQ(run.results[0].worst_rel_mad, 0.1f);
  EXPECT_EQ(run.results[1].worst_rel_mad, 0.3f);
  EXPECT_EQ(run.results[2].worst_rel_mad, 0.3f);
}

TEST_F(MeasureDriverTest, OverheadCheckFails) {
  timing_.overheads = {3, 7};
  const Outcome run = MeasureOn(timing_, {1, 2}, DriverParams(100, 1));
  EXPECT_EQ(run.returned, 0u);
  EXPECT_EQ(warnings,
            std::vector<std::string>{"Measurement failed: overhead 3 < 7\n"});
  EXPECT_TRUE(timing_.total_lists.empty());
  EXPECT_TRUE(Untouched(run.results[0]));
  EXPECT_EQ(run.output, "res=0 max_skip=100 min_dur=10 num_skip=10\n");
}

// A reduced list that totals more than the full one stops the call; records
// of the smaller values stay written.
TEST_F(MeasureDriverTest, TotalCheckFailsAtKthValue) {
  for (size_t k = 0; k < 3; ++k) {
    FakeTiming timing;
    timing.cost = timing_.cost;
    timing.overheads = {50, 40};
    timing.totals = {1000, 900, 900, 900};
    timing.totals[1 + k] = 1100;
    warnings.clear();
    const Outcome run = MeasureOn(timing, {1, 2, 3}, DriverParams(100, 1));
    EXPECT_EQ(run.returned, 0u);
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "Measurement failed: total 1000.000000 < "
                            "1100.000000\n"});
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(Untouched(run.results[i]), i >= k) << k << " " << i;
    }
    EXPECT_EQ(timing.total_lists.size(), 2 + k);
  }
}

// Totals that differ by less than the overheads do give 0 ticks, never a
// wrapped 64-bit difference.
TEST_F(MeasureDriverTest, NegativeNetIsZero) {
  timing_.overheads = {500, 100};     // differ by 400
  timing_.totals = {1000, 900, 500};  // differ by 100 and 500
  const Outcome run = MeasureOn(timing_, {1, 2}, DriverParams(100, 1));
  ASSERT_EQ(run.returned, 2u);
  EXPECT_EQ(run.results[0].ticks_per_call, 0.0f);
  EXPECT_EQ(run.results[1].ticks_per_call, 100.0f * (1.0f / 10.0f));
  EXPECT_TRUE(warnings.empty());
}

// ---------------------------------------------------------------------------
// The driver over the real sampling routine on a scripted tick source: the
// progress lines of both levels, in order.

struct ScriptedTicks {
  static uint64_t now;
  static uint64_t Read() { return now; }
};
uint64_t ScriptedTicks::now = 0;

class ScriptedTiming : public zem::internal::MeasureTiming {
 public:
  uint64_t Resolution() override { return 0; }
  double TicksPerSecond() override { return 1e6; }
  uint64_t CallTicks(zem::BenchFunc, const uint8_t*, size_t input,
                     const Params& params) override {
    return Sample([input] { ScriptedTicks::now += 10 * input; },
                  params.rel_mad_goal, params, nullptr);
  }
  uint64_t OverheadTicks(const size_t*, size_t num_entries, size_t,
                         const Params& params) override {
    return Sample([num_entries] { ScriptedTicks::now += num_entries; }, 0.0,
                  params, nullptr);
  }
  uint64_t TotalTicks(zem::BenchFunc, const uint8_t*, const size_t* list,
                      size_t num_entries, size_t, const Params& params,
                      double* max_rel_mad) override {
    double rel_mad = 0.0;
    const uint64_t ticks = Sample(
        [list, num_entries] {
          for (size_t i = 0; i < num_entries; ++i) {
            ScriptedTicks::now += 1 + 10 * list[i];
          }
        },
        params.rel_mad_goal, params, &rel_mad);
    zem::internal::FoldMaxRelMad(max_rel_mad, rel_mad);
    return ticks;
  }

 private:
  template <class Action>
  uint64_t Sample(Action action, double goal, const Params& params,
                  double* rel_mad) {
    return zem::internal::EstimateTicksWith<ScriptedTicks>(action, goal, params,
                                                           rel_mad);
  }
};

TEST_F(MeasureDriverTest, ProgressLinesInOrder) {
  Params p = DriverParams(40, 1);
  p.batch_seconds = 0.0;
  p.min_batch_samples = 3;
  ScriptedTiming timing;
  testing::internal::CaptureStdout();
  Result results[2];
  const List inputs = {2, 1};
  const size_t returned = zem::internal::MeasureWith(
      timing, &Identity, nullptr, inputs.data(), 2, results, p);
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_EQ(returned, 2u);
  EXPECT_EQ(output,
            // single calls of 1 and 2
            "     4 samples =>    10 (abs_mad=   0, rel_mad=0.00%)\n"
            "     4 samples =>    20 (abs_mad=   0, rel_mad=0.00%)\n"
            "res=0 max_skip=40 min_dur=10 num_skip=4\n"
            // overheads of 8 and 4 entries
            "     4 samples =>     8 (abs_mad=   0, rel_mad=0.00%)\n"
            "     4 samples =>     4 (abs_mad=   0, rel_mad=0.00%)\n"
            "#inputs=    8,    4 overhead=    8,    4\n"
            // totals: all eight, then without four 1s, without four 2s
            "     4 samples =>   128 (abs_mad=   0, rel_mad=0.00%)\n"
            "     4 samples =>    84 (abs_mad=   0, rel_mad=0.00%)\n"
            "     4 samples =>    44 (abs_mad=   0, rel_mad=0.00%)\n");
  EXPECT_EQ(results[0].ticks_per_call, 10.0f);
  EXPECT_EQ(results[1].ticks_per_call, 20.0f);
}

}  // namespace
