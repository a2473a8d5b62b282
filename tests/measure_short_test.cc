// MeasureShort's driver on substituted timing (exact figures, the pieces it
// times, progress and failures), its robust mean of paired differences, and
// its paired sampling on a scripted clock.

#include "zem/internal/measure_short.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/warnings.h"
#include "zem/nanobenchmark.h"

namespace {

using zem::Params;
using zem::Result;
using zem::internal::PairEstimate;
using List = std::vector<size_t>;
using zem_test::warnings;

size_t Identity(const void*, size_t input) { return input; }

// Timing by formula: a call of value v costs cost(v) ticks, the loop
// `per_entry` ticks per entry; batches round down. Records every piece.
class FakeShortTiming : public zem::internal::ShortTiming {
 public:
  uint64_t resolution = 1;
  double per_entry = 0.25;
  std::map<size_t, double> costs;       // else v + 7
  std::map<size_t, double> std_errors;  // per value of a piece's left-out calls
  std::map<size_t, double> overrides;   // a piece's difference, per value
  std::vector<List> fulls, reduceds;
  std::vector<uint64_t> batch_calls;

  double Cost(size_t v) const {
    const auto it = costs.find(v);
    return it != costs.end() ? it->second : static_cast<double>(v) + 7.0;
  }
  uint64_t Resolution() override { return resolution; }
  double TicksPerSecond() override { return 1e9 / 16; }
  uint64_t BatchTicks(zem::BenchFunc, const uint8_t*, size_t input,
                      uint64_t calls, const Params&) override {
    batch_calls.push_back(calls);
    return static_cast<uint64_t>(static_cast<double>(calls) * Cost(input));
  }
  PairEstimate LoopDifference(const size_t*, size_t long_entries,
                              size_t short_entries, const Params&) override {
    return {per_entry * static_cast<double>(long_entries - short_entries), 0.0,
            16, 16};
  }
  PairEstimate PieceDifference(zem::BenchFunc, const uint8_t*,
                               const size_t* full, size_t num_full,
                               const size_t* reduced, size_t num_reduced,
                               const Params&) override {
    fulls.emplace_back(full, full + num_full);
    reduceds.emplace_back(reduced, reduced + num_reduced);
    double ticks = per_entry * static_cast<double>(num_full - num_reduced);
    for (size_t i = 0; i < num_full; ++i) ticks += Cost(full[i]);
    for (size_t i = 0; i < num_reduced; ++i) ticks -= Cost(reduced[i]);
    const size_t value = full[zem::internal::kWindowSkip];
    const auto it = overrides.find(value);
    if (it != overrides.end()) ticks = it->second;
    const auto e = std_errors.find(value);
    return {ticks, e != std_errors.end() ? e->second : 0.0, 16, 16};
  }
};

struct Outcome {
  size_t returned;
  std::vector<Result> results;
  std::string output;
};

const Result kUntouched = {0xDEAD, -1.0f, -1.0f};

Outcome MeasureOn(FakeShortTiming& timing, const List& inputs,
                  const Params& params) {
  Outcome run;
  run.results.assign(inputs.size() + 1, kUntouched);
  testing::internal::CaptureStdout();
  run.returned = zem::internal::MeasureShortWith(timing, &Identity, nullptr,
                                                 inputs.data(), inputs.size(),
                                                 run.results.data(), params);
  run.output = testing::internal::GetCapturedStdout();
  return run;
}

bool Untouched(const Result& r) {
  return r.input_value == kUntouched.input_value &&
         r.ticks_per_call == kUntouched.ticks_per_call &&
         r.worst_rel_mad == kUntouched.worst_rel_mad;
}

List Sweep(size_t count) {
  List inputs;
  for (size_t i = 0; i < count; ++i) inputs.push_back(64 + i * 960 / count);
  return inputs;
}

class MeasureShortTest : public testing::Test {
 private:
  zem_test::WarningRecorder recorder_;
};

// Every record is the value's cost exactly, in ascending order of value, one
// per distinct value, and nothing warns: also for calls far shorter than a
// tick, whose cost comes from a batch.
TEST_F(MeasureShortTest, ExactRecordsPerDistinctValue) {
  const struct {
    const char* name;
    List inputs;
    std::map<size_t, double> costs;
  } cases[] = {
      {"repeats in any order", {3, 1, 3, 2}, {}},
      {"one value", {5, 5, 5}, {}},
      {"shorter than a tick", {2, 1, 2}, {{1, 0.25}, {2, 0.0625}}},
      {"a sweep of 64", Sweep(64), {}},
  };
  for (const auto& c : cases) {
    FakeShortTiming timing;
    timing.costs = c.costs;
    const Outcome run = MeasureOn(timing, c.inputs, Params());
    std::set<size_t> distinct(c.inputs.begin(), c.inputs.end());
    ASSERT_EQ(run.returned, distinct.size()) << c.name;
    size_t i = 0;
    for (const size_t v : distinct) {
      EXPECT_EQ(run.results[i].input_value, v) << c.name;
      EXPECT_NEAR(run.results[i].ticks_per_call, timing.Cost(v),
                  1e-5 * timing.Cost(v))
          << c.name << " value " << v;
      EXPECT_EQ(run.results[i].worst_rel_mad, 0.0f) << c.name;
      ++i;
    }
    EXPECT_TRUE(Untouched(run.results[i])) << c.name;
    EXPECT_TRUE(warnings.empty()) << c.name;
  }
}

// The pieces: each full piece is windows of kWindowCalls consecutive stream
// entries with the value at kWindowSkip; the reduced piece is the same
// without those. Neighbours come from all inputs. The calls left out reach
// max_skip ticks, and the pieces' length does not grow with the number of
// inputs.
TEST_F(MeasureShortTest, PiecesAreShortWindowsAroundTheValue) {
  size_t longest_piece[2] = {0, 0};
  double timed_per_value[2] = {0, 0};
  const size_t counts[2] = {16, 256};
  for (int k = 0; k < 2; ++k) {
    FakeShortTiming timing;
    timing.resolution = 0;
    const List inputs = Sweep(counts[k]);
    const Outcome run = MeasureOn(timing, inputs, Params());
    ASSERT_EQ(run.returned, inputs.size());
    std::map<size_t, size_t> left_out, pieces;
    std::set<size_t> neighbours;
    double timed = 0.0;
    for (size_t p = 0; p < timing.fulls.size(); ++p) {
      const List& full = timing.fulls[p];
      const List& reduced = timing.reduceds[p];
      ASSERT_EQ(full.size() % zem::internal::kWindowCalls, 0u);
      const size_t windows = full.size() / zem::internal::kWindowCalls;
      ASSERT_EQ(reduced.size(), windows * (zem::internal::kWindowCalls - 1));
      const size_t value = full[zem::internal::kWindowSkip];
      List expected;
      for (size_t i = 0; i < full.size(); ++i) {
        if (i % zem::internal::kWindowCalls == zem::internal::kWindowSkip) {
          ASSERT_EQ(full[i], value);
        } else {
          expected.push_back(full[i]);
          neighbours.insert(full[i]);
        }
      }
      EXPECT_EQ(reduced, expected);
      left_out[value] += windows;
      ++pieces[value];
      longest_piece[k] = std::max(longest_piece[k], full.size());
      for (const size_t v : full) timed += timing.Cost(v);
    }
    for (const size_t v : inputs) {
      const size_t wanted = static_cast<size_t>(ceil(1000.0 / timing.Cost(v)));
      EXPECT_GE(left_out[v], wanted) << v;
      EXPECT_LT(left_out[v], wanted + pieces[v]) << v;
    }
    EXPECT_GE(neighbours.size(), counts[k] / 2);
    timed_per_value[k] = timed / static_cast<double>(counts[k]);
  }
  EXPECT_EQ(longest_piece[1], longest_piece[0]);
  EXPECT_LT(timed_per_value[1], 1.2 * timed_per_value[0]);
  EXPECT_GT(timed_per_value[1], 0.8 * timed_per_value[0]);
}

// Progress: the batch lines of values below the resolution's margin, the
// resolution line, the stream line and one line per value. Value 1 costs a
// quarter tick: batches of 1, 11 and 66 calls read 0, 2 and 16 ticks, so
// 4400 of its calls are left out, in 84 pieces of 53 windows (each piece
// within 50 microseconds).
TEST_F(MeasureShortTest, ProgressLines) {
  FakeShortTiming timing;
  timing.costs = {{1, 0.25}, {2, 40}};
  Params p;
  p.print_progress = true;
  const Outcome run = MeasureOn(timing, {2, 1}, p);
  ASSERT_EQ(run.returned, 2u);
  EXPECT_EQ(timing.batch_calls, (std::vector<uint64_t>{1, 11, 66, 1}));
  EXPECT_EQ(run.output,
            "batch of 66 calls => 16 ticks, net 0.227 per call\n"
            "res=1 max_skip=1000 min_dur=0 num_skip=4400\n"
            "stream of 17600 entries, loop 0.250 ticks per entry\n"
            "input 1: 84 x 53 windows => 0.250 per call (rel_err=0.00%)\n"
            "input 2: 1 x 26 windows => 40.000 per call (rel_err=0.00%)\n");
}

// worst_rel_mad: the largest relative standard error of any record so far.
TEST_F(MeasureShortTest, WorstRelMadIsARunningMaximumOfRelativeErrors) {
  FakeShortTiming timing;
  timing.resolution = 0;
  timing.costs = {{1, 100}, {2, 100}, {3, 100}};
  // Five windows per value in one piece: 500 ticks left out.
  timing.std_errors = {{1, 5.0}, {2, 25.0}, {3, 10.0}};
  Params p;
  p.max_skip = 500;
  const Outcome run = MeasureOn(timing, {1, 2, 3}, p);
  ASSERT_EQ(run.returned, 3u);
  EXPECT_EQ(timing.fulls.size(), 3u);
  EXPECT_FLOAT_EQ(run.results[0].worst_rel_mad, 5.0f / 500.0f);
  EXPECT_FLOAT_EQ(run.results[1].worst_rel_mad, 25.0f / 500.0f);
  EXPECT_FLOAT_EQ(run.results[2].worst_rel_mad, 25.0f / 500.0f);
}

TEST_F(MeasureShortTest, NothingToMeasureReturnsZeroQuietly) {
  const struct {
    const char* name;
    List inputs;
    size_t max_skip;
    std::string output;
  } cases[] = {
      {"no inputs", {}, 1000, "res=1 max_skip=1000 min_dur=-1 num_skip=0\n"},
      {"max_skip 0", {64, 80}, 0, "res=1 max_skip=0 min_dur=70 num_skip=0\n"},
  };
  for (const auto& c : cases) {
    FakeShortTiming timing;
    Params p;
    p.max_skip = c.max_skip;
    p.print_progress = true;
    const Outcome run = MeasureOn(timing, c.inputs, p);
    EXPECT_EQ(run.returned, 0u) << c.name;
    EXPECT_EQ(run.output, c.output) << c.name;
    EXPECT_TRUE(timing.fulls.empty()) << c.name;
    EXPECT_TRUE(warnings.empty()) << c.name;
  }
}

// Real failures warn and return 0; records of smaller values stay written.
TEST_F(MeasureShortTest, FailuresWarn) {
  const struct {
    const char* name;
    std::map<size_t, double> costs, overrides;
    size_t copies_per_skip;
    size_t written;
    std::string warning;
  } cases[] = {
      {"calls that take nothing",
       {{4, 0.0}},
       {},
       2,
       0,
       "Measurement failed: 1048576 calls took 0 ticks, not above the "
       "resolution 1\n"},
      {"copies_per_skip 0",
       {},
       {},
       0,
       0,
       "Measurement failed: copies_per_skip is 0, must be at least 1\n"},
      {"calls that cost less than none",
       {},
       {{80, -3.0}},
       2,
       2,
       "Measurement failed: calls of 80 took -"},
  };
  for (const auto& c : cases) {
    warnings.clear();
    FakeShortTiming timing;
    timing.costs = c.costs;
    timing.overrides = c.overrides;
    Params p;
    p.copies_per_skip = c.copies_per_skip;
    const Outcome run = MeasureOn(timing, {64, 80, 4, 90}, p);
    EXPECT_EQ(run.returned, 0u) << c.name;
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].substr(0, c.warning.size()), c.warning) << c.name;
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(Untouched(run.results[i]), i >= c.written) << c.name << i;
    }
  }
}

// The robust mean keeps the narrowest half widened by its width and a tick
// on each side, and averages that; far outliers on either side drop out.
TEST(RobustPairMeanTest, AveragesTheCentralSamples) {
  const struct {
    std::vector<int64_t> deltas;
    double mean;
    size_t kept;
  } cases[] = {
      {{7}, 7.0, 1},
      {{10, 11, 10, 11}, 10.5, 4},
      {{10, 11, 10, 10, 9, 500, -400, 10}, 10.0, 6},
      {{-5, -6, -5, -4}, -5.0, 4},
      {{100, 102, 104, 106, 120}, 103.0, 4},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> d = c.deltas;
    const PairEstimate e = zem::internal::RobustPairMean(d.data(), d.size());
    EXPECT_DOUBLE_EQ(e.ticks, c.mean) << c.deltas.size();
    EXPECT_EQ(e.kept, c.kept) << c.deltas.size();
    EXPECT_EQ(e.samples, c.deltas.size());
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
  }
  std::vector<int64_t> equal(9, 4);
  EXPECT_EQ(zem::internal::RobustPairMean(equal.data(), 9).std_error, 0.0);
}

// Paired sampling on a clock of 16 nanoseconds per tick: the mean of the
// paired differences resolves the 100.5625-tick difference of two actions
// below a tick, one interrupt of 4 ms drops out, and it stops after one round
// of exact-enough samples.
struct ScriptedClock {
  static uint64_t ns;
  static uint64_t Read() { return ns / 16; }
};
uint64_t ScriptedClock::ns = 0;

TEST(EstimatePairTest, ResolvesBelowATickAndDropsAnInterrupt) {
  ScriptedClock::ns = 5;
  int runs = 0;
  const auto first = [&runs] {
    ScriptedClock::ns += 3000 + 1609 + (++runs == 7 ? 4000000 : 0);
  };
  const auto second = [] { ScriptedClock::ns += 3000; };
  const PairEstimate e = zem::internal::EstimatePairWith<ScriptedClock>(
      first, second, 0.01, 5, ~uint64_t{0});
  EXPECT_EQ(e.samples, zem::internal::kPairsPerRound);
  EXPECT_EQ(e.kept, e.samples - 1);
  EXPECT_NEAR(e.ticks, 100.5625, 0.1);
  EXPECT_LT(e.std_error, 1.0);
}

}  // namespace
