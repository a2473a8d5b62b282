// MeasureShort's driver on substituted timing (exact figures, the pieces it
// times, progress and failures), its robust mean of paired differences, and
// its paired sampling on a scripted clock.

#include "zem/internal/measure_short.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <limits>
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
  zem::internal::ClockStep Step() override { return {1, 16.0 / 3.0}; }
  double TicksPerSecond() override { return 1e9 / 16; }
  uint64_t BatchTicks(zem::BenchFunc, const uint8_t*, size_t input,
                      uint64_t calls, const Params&) override {
    batch_calls.push_back(calls);
    return static_cast<uint64_t>(static_cast<double>(calls) * Cost(input));
  }
  // The loop's estimate: exact, or with `loop_interrupts` of its 16 samples
  // set apart, each 2000 ticks long, in its plain mean only.
  size_t loop_interrupts = 0;
  // Counts beside every estimate: one steady channel (instructions).
  bool counted = false;

  PairEstimate LoopDifference(const size_t*, size_t long_entries,
                              size_t short_entries, const Params&) override {
    PairEstimate loop = Exact(
        per_entry * static_cast<double>(long_entries - short_entries), 0.0);
    loop.kept -= loop_interrupts;
    loop.apart = loop_interrupts;
    loop.plain += 2000.0 * static_cast<double>(loop_interrupts) / 16.0;
    loop.plain_error += 500.0 * static_cast<double>(loop_interrupts);
    return loop;
  }
  bool LastCounts(zem::internal::PairCounts* counts) override {
    *counts = {};
    counts->valid = counted ? 1u : 0u;
    counts->channel[0] = Exact(1000.0, 0.0);
    counts->scale[0] = 1.0;
    return counted;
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
    return Exact(ticks, e != std_errors.end() ? e->second : 0.0);
  }

  // 16 samples, all kept: both means `ticks`.
  static PairEstimate Exact(double ticks, double std_error) {
    return {ticks, std_error, ticks, std_error, 16, 16, 1000.0, 0.0, 0.0, 0};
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
            "stream of 17600 entries, loop 0.250 ticks per entry, clock "
            "step 1\n"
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

TEST_F(MeasureShortTest, NoInputsReturnZeroQuietly) {
  const struct {
    const char* name;
    List inputs;
    size_t max_skip;
    std::string output;
  } cases[] = {
      {"no inputs", {}, 1000, "res=1 max_skip=1000 min_dur=-1 num_skip=0\n"},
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

// Settings that leave nothing to measure, and real failures, warn and return
// 0; records of smaller values stay written. A figure that does not stand
// three errors above none (here 2.5 ticks for 6 left-out calls, with an
// error of 1 tick) is no record either.
// Two interrupted samples of the loop's sixteen: where counts were read
// beside the ticks, they show the loop's cost steady, and the ticks' figure
// leaves the interrupts out; from the ticks alone, two of sixteen may be
// the loop's own (the figure is then the plain mean, its error widened).
TEST_F(MeasureShortTest, CountsJudgeTheLoopsInterruptedSamples) {
  for (const bool counted : {true, false}) {
    FakeShortTiming timing;
    timing.loop_interrupts = 2;
    timing.counted = counted;
    const List inputs = {40};
    std::vector<Result> results(1);
    std::vector<zem::CallCounts> counts(1);
    ASSERT_EQ(zem::internal::MeasureShortWith(
                  timing, &Identity, nullptr, inputs.data(), inputs.size(),
                  results.data(), Params(), counts.data()),
              1u);
    const double exact = timing.Cost(40);
    if (counted) {
      EXPECT_NEAR(results[0].ticks_per_call, exact, 1e-3 * exact);
      EXPECT_LT(results[0].worst_rel_mad, 0.001f);
    } else {
      EXPECT_LT(results[0].ticks_per_call, exact - 0.5);
      EXPECT_GT(results[0].worst_rel_mad, 0.01f);
    }
  }
}

TEST_F(MeasureShortTest, FailuresWarn) {
  const struct {
    const char* name;
    std::map<size_t, double> costs, overrides, std_errors;
    size_t copies_per_skip, max_skip;
    size_t written;
    std::string warning;
  } cases[] = {
      {"max_skip 0",
       {},
       {},
       {},
       2,
       0,
       0,
       "Measurement failed: max_skip is 0, must be at least 1\n"},
      {"calls that take nothing",
       {{4, 0.0}},
       {},
       {},
       2,
       1000,
       0,
       "Measurement failed: 1048576 calls took 0 ticks, not above the "
       "resolution 1\n"},
      {"copies_per_skip 0",
       {},
       {},
       {},
       0,
       1000,
       0,
       "Measurement failed: copies_per_skip is 0, must be at least 1\n"},
      {"calls that cost less than none",
       {},
       {{80, -3.0}},
       {},
       2,
       1000,
       2,
       "Measurement failed: calls of 80 took -"},
      {"calls within three errors of none",
       {{80, 200}},
       {{80, 2.5}},
       {{80, 1.0}},
       2,
       1000,
       2,
       "Measurement failed: calls of 80 took 0.417 ticks, error 0.167: not "
       "resolved; raise max_skip or batch_seconds\n"},
  };
  for (const auto& c : cases) {
    warnings.clear();
    FakeShortTiming timing;
    timing.per_entry = 0.0;
    timing.costs = c.costs;
    timing.overrides = c.overrides;
    timing.std_errors = c.std_errors;
    Params p;
    p.copies_per_skip = c.copies_per_skip;
    p.max_skip = c.max_skip;
    const Outcome run = MeasureOn(timing, {64, 80, 4, 90}, p);
    EXPECT_EQ(run.returned, 0u) << c.name;
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].substr(0, c.warning.size()), c.warning) << c.name;
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(Untouched(run.results[i]), i >= c.written) << c.name << i;
    }
  }
}

// The robust mean keeps the samples within five median absolute deviations
// and four of the clock's steps of the median; far outliers on either side
// drop out, and no level that the clock's rounding produces does: samples
// of 4 and 6 ticks (a paired difference moves in steps of two where the
// pieces' total is a whole number of ticks) average to 4.9, not 4.
TEST(PairMeansTest, KeepsTheRoundingAndDropsFarOutliers) {
  const struct {
    const char* name;
    std::vector<int64_t> deltas;
    double step;
    double robust, plain;
    size_t kept;
  } cases[] = {
      {"one sample", {7}, 1, 7.0, 7.0, 1},
      {"two levels", {10, 11, 10, 11}, 1, 10.5, 10.5, 4},
      {"two outliers", {10, 11, 10, 10, 9, 500, -400, 10}, 1, 10.0, 20.0, 6},
      {"negative", {-5, -6, -5, -4}, 1, -5.0, -5.0, 4},
      {"levels two apart",
       {4, 6, 4, 6, 4, 6, 4, 6, 4, 4, 6, 4, 6, 4, 6, 4, 4, 6, 4, 6},
       1,
       4.9,
       4.9,
       20},
      {"a coarse clock's levels",
       {0, 63, 0, 0, -63, 0, 63, 0},
       63,
       7.875,
       7.875,
       8},
      {"an interrupt on a coarse clock",
       {0, 63, 0, 0, 63, 0, 63, 60000},
       63,
       26.25,
       7523.625,
       7},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> d = c.deltas;
    const PairEstimate e = zem::internal::PairMeans(d.data(), d.size(), c.step);
    EXPECT_DOUBLE_EQ(e.robust, c.robust) << c.name;
    EXPECT_DOUBLE_EQ(e.plain, c.plain) << c.name;
    EXPECT_EQ(e.kept, c.kept) << c.name;
    EXPECT_EQ(e.samples, c.deltas.size()) << c.name;
    EXPECT_EQ(d, c.deltas) << c.name;
  }
}

// Standard errors: that of the rounding for equal samples (a step over the
// root of their count), infinite for a single one, and widened for few
// samples: two samples of 0 and 20 have a standard deviation of 14.1 and a
// standard error of 10, which the factor for one degree of freedom makes
// 64.8.
TEST(PairMeansTest, StandardErrorsAreHonestForFewSamples) {
  std::vector<int64_t> equal(9, 4);
  EXPECT_DOUBLE_EQ(zem::internal::PairMeans(equal.data(), 9, 1).robust_error,
                   1.0 / 3.0);
  std::vector<int64_t> one = {3};
  EXPECT_TRUE(
      std::isinf(zem::internal::PairMeans(one.data(), 1, 1).plain_error));
  std::vector<int64_t> two = {0, 20};
  const PairEstimate e = zem::internal::PairMeans(two.data(), 2, 1);
  EXPECT_NEAR(e.plain_error, 64.8, 1e-9);
  EXPECT_NEAR(e.robust_error, 64.8, 1e-9);
}

// Consecutive samples alike (a slow call in step with the samples for a
// while): the plain mean's error is that of the means of eight runs of
// samples, here 2.3 ticks, not that of samples taken as independent (about
// 1, as the robust mean's).
TEST(PairMeansTest, RunsOfAlikeSamplesWidenThePlainError) {
  std::vector<int64_t> runs(16, 100);
  runs.resize(32, 110);
  const PairEstimate e = zem::internal::PairMeans(runs.data(), runs.size(), 1);
  EXPECT_DOUBLE_EQ(e.plain, 105.0);
  EXPECT_EQ(e.kept, 32u);
  EXPECT_NEAR(e.robust_error, 0.96, 0.01);
  EXPECT_NEAR(e.plain_error, 2.29, 0.01);
}

// The counts of a record use the samples that its ticks kept, so the two
// describe the same calls; samples without a count are in neither mean.
TEST(PairMeansTest, CountsFollowTheTicksKeptSamples) {
  const int64_t ticks[] = {10, 11, 10, 900, 10, 11};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double counts[] = {160, 176, nan, 14400, 160, 176};
  const PairEstimate e =
      zem::internal::MeansWithin(ticks, counts, 6, 0.0, 20.0);
  EXPECT_EQ(e.samples, 5u);
  EXPECT_EQ(e.kept, 4u);
  EXPECT_DOUBLE_EQ(e.robust, 168.0);
  EXPECT_DOUBLE_EQ(e.plain, 0.5 * (160.0 + (176 + 14400 + 176) / 3.0));
}

// Each mean is that of the two orders' means: an order whose instructions
// cost 3 more (first action first: 7740, second first: 7737) cancels also
// where an interrupt (in ticks) took out a sample of one order.
TEST(PairMeansTest, OrdersCancelWhateverIsLeftOut) {
  const int64_t ticks[] = {483, 484, 660, 483, 484, 483, 483, 484};
  const double counts[] = {7740, 7737, 7740, 7737, 7740, 7737, 7740, 7737};
  const PairEstimate e =
      zem::internal::MeansWithin(ticks, counts, 8, 470.0, 500.0);
  EXPECT_EQ(e.kept, 7u);
  EXPECT_DOUBLE_EQ(e.robust, 7738.5);
  EXPECT_DOUBLE_EQ(e.robust_error, 0.0);
}

// The calls' own cost varies when more samples lie apart than interrupts
// explain (one per interrupt_ticks of timed pieces, with their chance
// variation; for a count, which interrupts do not touch, two), or so many
// that by chance they could be a fourth of the samples (a fifth of 256 could,
// a sixth could not; of sixteen samples, two could), or when the plain mean
// stands more than three standard errors from the robust one.
TEST(CostVariesTest, TellsAVaryingCostFromInterrupts) {
  const auto sums = [](double samples, double apart, double timed,
                       double robust, double plain, double plain_error) {
    zem::internal::PairSums s;
    s.samples = samples;
    s.apart = apart;
    s.timed_ticks = timed;
    s.robust = robust;
    s.plain = plain;
    s.plain_variance = plain_error * plain_error;
    return s;
  };
  const struct {
    const char* name;
    zem::internal::PairSums sums;
    bool varies;
  } cases[] = {
      {"clean", sums(256, 0, 1e5, 100, 100, 1), false},
      {"two interrupts in short pieces", sums(256, 2, 1e3, 100, 101, 1), false},
      {"three in short pieces", sums(256, 3, 1e3, 100, 101, 1), true},
      {"a sixth of long pieces", sums(256, 43, 1e7, 100, 101, 1), false},
      {"a fifth of long pieces", sums(256, 51, 1e7, 100, 101, 1), true},
      {"one of sixteen", sums(16, 1, 1e7, 100, 100, 1), false},
      {"two of sixteen", sums(16, 2, 1e7, 100, 100, 1), true},
      {"three of a count", sums(256, 3, 0, 100, 101, 1), true},
      {"a plain mean apart", sums(256, 0, 1e5, 100, 104, 1), true},
      {"a plain mean within its error", sums(256, 10, 1e6, 100, 104, 2), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        zem::internal::CostVaries(c.sums, c.sums.timed_ticks > 0 ? 1e4 : 0),
        c.varies)
        << c.name;
  }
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

zem::internal::PairPlan ScriptedPlan() {
  zem::internal::PairPlan plan;
  plan.goal = 0.01;
  plan.max_rounds = 5;
  plan.max_ticks = ~uint64_t{0};
  plan.step = 1;
  plan.dither_spins = 16;
  plan.interrupt_ticks = 62500;
  return plan;
}

TEST(EstimatePairTest, ResolvesBelowATickAndDropsAnInterrupt) {
  ScriptedClock::ns = 5;
  int runs = 0;
  uint32_t shifts = 0;
  const auto first = [&runs] {
    ScriptedClock::ns += 3000 + 1609 + (++runs == 7 ? 4000000 : 0);
  };
  const auto second = [] { ScriptedClock::ns += 3000; };
  const auto shift = [&shifts](uint32_t r) {
    ScriptedClock::ns += r % 37;
    ++shifts;
  };
  const PairEstimate e = zem::internal::EstimatePairWith<ScriptedClock>(
      first, second, shift, ScriptedPlan());
  EXPECT_EQ(e.samples, zem::internal::kPairsPerRound);
  EXPECT_EQ(shifts, e.samples);
  EXPECT_EQ(e.kept, e.samples - 1);
  EXPECT_NEAR(e.robust, 100.5625, 3.0 * e.robust_error);
  EXPECT_LT(e.robust_error, 0.3);
  EXPECT_GT(e.plain, 1000.0);
}

// Out of time, sampling stops after a whole pair of orders: at the eighth
// sample here; where three of them lie apart (the action's every third run
// is slower), at the end of the round, sixteen.
TEST(EstimatePairTest, StopsAtItsTimeAfterAWholePair) {
  for (const bool vary : {false, true}) {
    ScriptedClock::ns = 0;
    int runs = 0;
    const auto first = [&] {
      ScriptedClock::ns += 16 * (10000 + (vary && ++runs % 3 == 0 ? 5000 : 0));
    };
    const auto second = [] { ScriptedClock::ns += 16 * 5000; };
    zem::internal::PairPlan plan = ScriptedPlan();
    plan.goal = 10.0;         // any figure is precise enough
    plan.max_ticks = 120000;  // eight samples
    const PairEstimate e = zem::internal::EstimatePairWith<ScriptedClock>(
        first, second, zem::internal::NoShift, plan);
    EXPECT_EQ(e.samples, vary ? zem::internal::kMinVaryingSamples : 8u) << vary;
  }
}

}  // namespace
