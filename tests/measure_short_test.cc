// MeasureShort's driver on substituted timing (exact figures, the pieces it
// times, progress and failures), the judgement of its samples on scripted
// series (which samples are interruptions and which the function's own
// cost), and its paired sampling on a scripted clock.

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
using zem::internal::ClockInterruptions;
using zem::internal::JudgeContext;
using zem::internal::SampleEstimate;
using zem::internal::SampleSeries;
using List = std::vector<size_t>;
using zem_test::warnings;

size_t Identity(const void*, size_t input) { return input; }

constexpr double kTicksPerSecond = 1e9 / 16;
// A quiet clock: interruptions rare, none longer than 20 us (1250 ticks).
constexpr ClockInterruptions kQuietClock = {1e-4, 1250.0, false};
constexpr ClockInterruptions kNoisyClock = {0.2, HUGE_VAL, true};

// Timing by formula: a call of value v costs cost(v) ticks; every value gets
// 16 samples per piece, each the piece's difference (dithered between the
// two whole numbers around it so that their mean is exact), with `noise`
// ticks added and taken in turn. Records every piece.
class FakeShortTiming : public zem::internal::ShortTiming {
 public:
  uint64_t resolution = 1;
  std::map<size_t, double> costs;      // else v + 7
  std::map<size_t, double> noise;      // per value, ticks
  std::map<size_t, double> overrides;  // a sample's difference, per value
  std::map<size_t, double> spikes;     // added to every eighth sample
  // Counts beside the ticks: one exact channel, 1000 per call.
  bool counted = false;
  std::vector<List> fulls, reduceds;
  std::vector<uint64_t> batch_calls;

  double Cost(size_t v) const {
    const auto it = costs.find(v);
    return it != costs.end() ? it->second : static_cast<double>(v) + 7.0;
  }
  uint64_t Resolution() override { return resolution; }
  zem::internal::ClockStep Step() override { return {1, 16.0 / 3.0}; }
  ClockInterruptions clock = kQuietClock;
  ClockInterruptions Interruptions() override { return clock; }
  double TicksPerSecond() override { return kTicksPerSecond; }
  uint64_t BatchTicks(zem::BenchFunc, const uint8_t*, size_t input,
                      uint64_t calls, const Params&) override {
    batch_calls.push_back(calls);
    return static_cast<uint64_t>(static_cast<double>(calls) * Cost(input));
  }
  void SampleLeftOut(zem::BenchFunc, const uint8_t*,
                     const zem::internal::PieceLists* pieces, size_t num_pieces,
                     const JudgeContext&, const Params&,
                     SampleSeries* series) override {
    series->Clear();
    std::vector<double> difference(num_pieces);
    size_t value = 0;
    for (size_t p = 0; p < num_pieces; ++p) {
      const auto& piece = pieces[p];
      fulls.emplace_back(piece.full, piece.full + piece.num_full);
      reduceds.emplace_back(piece.reduced, piece.reduced + piece.num_reduced);
      value = piece.full[zem::internal::kWindowSkip];
      for (size_t i = 0; i < piece.num_full; ++i) {
        difference[p] += Cost(piece.full[i]);
      }
      for (size_t i = 0; i < piece.num_reduced; ++i) {
        difference[p] -= Cost(piece.reduced[i]);
      }
      const auto it = overrides.find(value);
      if (it != overrides.end()) difference[p] = it->second;
    }
    const auto n = noise.find(value);
    const double amplitude = n != noise.end() ? n->second : 0.0;
    const auto spike = spikes.find(value);
    const double windows =
        static_cast<double>(pieces[0].num_full / zem::internal::kWindowCalls);
    for (size_t s = 0; s < 16 * num_pieces; ++s) {
      const size_t p = s % num_pieces;
      const double j = static_cast<double>(s / num_pieces);
      const double x =
          floor((j + 1) * difference[p]) - floor(j * difference[p]);
      const double sign = (s / num_pieces / 2) % 2 != 0 ? 1.0 : -1.0;
      const bool spiked = spike != spikes.end() && s % 8 == 3;
      series->ticks.push_back(
          std::llround(x + sign * amplitude + (spiked ? spike->second : 0.0)));
      series->swapped.push_back((s / num_pieces) % 2);
      series->timed.push_back(1000.0);
      series->counts[0].push_back(1000.0 * windows);
    }
    series->valid = counted ? 1u : 0u;
    series->scale[0] = 1.0;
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
// tick, whose cost comes from a batch, and for a short value beside values
// a thousand times as long. The errors are those of the rounding alone.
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
      {"beside far longer values", {1, 2, 2, 2}, {{1, 8.0}, {2, 8000.0}}},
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
      EXPECT_LE(run.results[i].worst_rel_mad, 0.002f) << c.name;
      ++i;
    }
    EXPECT_TRUE(Untouched(run.results[i])) << c.name;
    EXPECT_TRUE(warnings.empty()) << c.name;
  }
}

// The pieces: each full piece is windows of kWindowCalls stream entries with
// the value at kWindowSkip; the reduced piece is the same without those.
// Neighbours come from all inputs, except those far longer than the value:
// the short value 1 beside values 1000 times as long has only itself for
// neighbours. The calls left out reach max_skip ticks, and the pieces'
// length does not grow with the number of inputs.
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

  FakeShortTiming timing;
  timing.costs = {{1, 8.0}, {2, 8000.0}};
  const Outcome run = MeasureOn(timing, {1, 2, 2, 2, 2, 2, 2, 2}, Params());
  ASSERT_EQ(run.returned, 2u);
  std::set<size_t> around_short;
  for (const List& full : timing.fulls) {
    if (full[zem::internal::kWindowSkip] == 1) {
      around_short.insert(full.begin(), full.end());
    }
  }
  EXPECT_EQ(around_short, std::set<size_t>{1});
}

// Progress: the batch lines of values below the resolution's margin, the
// resolution line, the stream line and one line per value. Value 1 costs a
// quarter tick: batches of 1, 11 and 66 calls read 0, 2 and 16 ticks, so
// 4400 of its calls are left out, in 5 pieces of 880 windows (value 2, 160
// times as long, is no neighbour of it; each piece within 15 microseconds).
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
            "stream of 17600 entries, clock step 1\n"
            "input 1: 5 x 880 windows => 0.250 per call (rel_err=0.05%)\n"
            "input 2: 3 x 9 windows => 40.000 per call (rel_err=0.05%)\n");
}

// worst_rel_mad: the largest relative standard error of any record so far.
TEST_F(MeasureShortTest, WorstRelMadIsARunningMaximumOfRelativeErrors) {
  FakeShortTiming timing;
  timing.resolution = 0;
  timing.costs = {{1, 100}, {2, 100}, {3, 100}};
  timing.noise = {{1, 5.0}, {2, 25.0}, {3, 10.0}};
  Params p;
  p.max_skip = 500;
  const Outcome run = MeasureOn(timing, {1, 2, 3}, p);
  ASSERT_EQ(run.returned, 3u);
  EXPECT_GT(run.results[0].worst_rel_mad, 0.0f);
  EXPECT_GT(run.results[1].worst_rel_mad, 2.0f * run.results[0].worst_rel_mad);
  EXPECT_EQ(run.results[2].worst_rel_mad, run.results[1].worst_rel_mad);
}

TEST_F(MeasureShortTest, NoInputsReturnZeroQuietly) {
  FakeShortTiming timing;
  Params p;
  p.print_progress = true;
  const Outcome run = MeasureOn(timing, {}, p);
  EXPECT_EQ(run.returned, 0u);
  EXPECT_EQ(run.output, "res=1 max_skip=1000 min_dur=-1 num_skip=0\n");
  EXPECT_TRUE(timing.fulls.empty());
  EXPECT_TRUE(warnings.empty());
}

// Settings that leave nothing to measure, and real failures, warn and return
// 0; records of smaller values stay written. A figure that does not stand
// three errors above none is no record either, and the warning says what
// would help: a longer piece where only the rounding limits it and max_skip
// keeps the piece short (here 3 windows of 80, costing 20 ticks, read a
// quarter tick a sample); more of the calls where they spread beyond the
// rounding on a quiet clock, or their own samples count; more samples where the
// clock is noisy. "Less than none" gives the figure per call (-30 ticks per
// sample of 2 windows).
TEST_F(MeasureShortTest, FailuresWarn) {
  using Values = std::map<size_t, double>;
  const struct {
    const char* name;
    Values costs, overrides, noise, spikes;
    size_t copies_per_skip, max_skip;
    bool noisy_clock;
    size_t written;
    std::string warning;
  } cases[] = {
      // clang-format off
      {"max_skip 0", {}, {}, {}, {}, 2, 0, false, 0,
       "Measurement failed: max_skip is 0, must be at least 1\n"},
      {"calls that take nothing", {{4, 0.0}}, {}, {}, {}, 2, 1000, false, 0,
       "Measurement failed: 1048576 calls took 0 ticks, not above the "
       "resolution 1\n"},
      {"copies_per_skip 0", {}, {}, {}, {}, 0, 1000, false, 0,
       "Measurement failed: copies_per_skip is 0, must be at least 1\n"},
      {"calls that cost less than none", {{80, 200}}, {{80, -30.0}}, {}, {},
       2, 1000, false, 2,
       "Measurement failed: calls of 80 took -15.000000 ticks, less than "
       "none\n"},
      {"the rounding in short pieces", {{80, 20}}, {{80, 0.3}}, {}, {}, 2, 50,
       false, 2,
       "Measurement failed: calls of 80 took 0.083 ticks, error 0.083: not "
       "resolved; raise max_skip (longer pieces) or batch_seconds\n"},
      {"spread on a quiet clock", {{80, 200}}, {{80, 2.5}}, {{80, 6.0}}, {}, 2,
       1000, false, 2,
       "Measurement failed: calls of 80 took 1.250 ticks, error 1.372: not "
       "resolved; its cost varies from call to call: raise batch_seconds to "
       "time more of its calls\n"},
      {"spread on a noisy clock", {{80, 200}}, {{80, 2.5}}, {{80, 6.0}}, {}, 2,
       1000, true, 2,
       "Measurement failed: calls of 80 took 1.250 ticks, error 1.372: not "
       "resolved; the clock is noisy: raise batch_seconds, or measure on a "
       "quieter machine\n"},
      {"its own samples", {{80, 200}}, {}, {}, {{80, 200000.0}}, 2, 1000,
       false, 2,
       "Measurement failed: calls of 80 took 12700.000 ticks, error 4995.069: "
       "not resolved; its cost varies from call to call: raise batch_seconds "
       "to time more of its calls\n"},
      // clang-format on
  };
  for (const auto& c : cases) {
    warnings.clear();
    FakeShortTiming timing;
    timing.costs = c.costs;
    timing.overrides = c.overrides;
    timing.noise = c.noise;
    timing.spikes = c.spikes;
    if (c.noisy_clock) timing.clock = kNoisyClock;
    Params p;
    p.copies_per_skip = c.copies_per_skip;
    p.max_skip = c.max_skip;
    const Outcome run = MeasureOn(timing, {64, 80, 4, 90}, p);
    EXPECT_EQ(run.returned, 0u) << c.name;
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0], c.warning) << c.name;
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(Untouched(run.results[i]), i >= c.written) << c.name << i;
    }
  }
}

// MeasureShortCounts' path: the counts of a channel every sample had are
// judged as the ticks are, one call's worth per record, valid and scaled.
TEST_F(MeasureShortTest, CountsGetTheTicksJudgement) {
  FakeShortTiming timing;
  timing.counted = true;
  const List inputs = {40, 9};
  std::vector<Result> results(2);
  std::vector<zem::CallCounts> counts(2);
  ASSERT_EQ(zem::internal::MeasureShortWith(
                timing, &Identity, nullptr, inputs.data(), inputs.size(),
                results.data(), Params(), counts.data(), 1u),
            2u);
  for (const zem::CallCounts& c : counts) {
    EXPECT_EQ(c.valid_bits, 1u);
    EXPECT_FLOAT_EQ(c.per_call[0], 1000.0f);
    EXPECT_EQ(c.scale[0], 1.0f);
  }
}

// A scripted series of `n` samples at `level` ticks, `timed` ticks each,
// with events: sample `at` lengthened by `ticks` (and its count 0, 1000 per
// sample, by `count`).
struct Event {
  size_t at;
  double ticks, count;
};
SampleSeries Scripted(size_t n, double level, double timed,
                      const std::vector<Event>& events) {
  SampleSeries s;
  for (size_t i = 0; i < n; ++i) {
    s.ticks.push_back(std::llround(level));
    s.swapped.push_back(i % 2);
    s.timed.push_back(timed);
    s.counts[0].push_back(1000.0);
  }
  for (const Event& e : events) {
    s.ticks[e.at] += std::llround(e.ticks);
    s.counts[0][e.at] += e.count;
  }
  s.valid = 1;
  s.scale[0] = 1.0;
  return s;
}

std::vector<Event> Every(size_t first, size_t stride, size_t count,
                         double ticks) {
  std::vector<Event> events;
  for (size_t k = 0; k < count; ++k) {
    events.push_back({first + k * stride, (k % 2 != 0 ? -1 : 1) * ticks, 0});
  }
  return events;
}

// Which samples set apart are interruptions (left out) and which the
// function's own (in the figure, the mean over calls): 256 samples of 1000
// ticks, 2000 ticks of timed pieces each (8 ms in all, so interruptions
// may come eight times and their chance more), on a quiet clock whose
// interruptions last at most 1250 ticks, or a noisy one (any length, as
// often as they come, in at most one sample in eight). Where every call of a
// sample is of the value (a seventh of them left out), an own sample adds a
// seventh of its excess, whichever piece it lengthened; where neighbours are
// other values, its difference.
TEST(JudgeSamplesTest, TellsTheFunctionsOwnCostFromInterruptions) {
  const double seventh = 1.0 / 7.0;
  const struct {
    const char* name;
    size_t n;
    double timed;
    std::vector<Event> events;
    ClockInterruptions clock;
    double share;
    uint32_t exact;
    size_t own;
    double figure;
  } cases[] = {
      {"clean", 256, 2000, {}, kQuietClock, seventh, 0, 0, 1000.0},
      {"two short interruptions", 256, 2000, Every(10, 90, 2, 200), kQuietClock,
       seventh, 0, 0, 1000.0},
      {"a call longer than interruptions last",
       256,
       2000,
       {{50, 20000, 0}},
       kQuietClock,
       seventh,
       0,
       1,
       1000.0 + 20000.0 / 7 / 256},
      {"the same on a noisy clock",
       256,
       2000,
       {{50, 20000, 0}},
       kNoisyClock,
       seventh,
       0,
       0,
       1000.0},
      {"more than one per millisecond", 256, 2000, Every(3, 8, 30, 300),
       kQuietClock, seventh, 0, 30, 1000.0 + 30 * 300.0 / 7 / 256},
      {"as often on a noisy clock", 256, 2000, Every(3, 8, 30, 300),
       kNoisyClock, seventh, 0, 0, 1000.0},
      {"one sample in four on a noisy clock", 256, 2000, Every(1, 4, 64, 300),
       kNoisyClock, seventh, 0, 64, 1000.0 + 64 * 300.0 / 7 / 256},
      {"more than one sample in eight", 64, 1e5, Every(0, 4, 16, 300),
       kQuietClock, seventh, 0, 16, 1000.0 + 16 * 300.0 / 7 / 64},
      {"an exact count apart",
       256,
       2000,
       {{20, 100, 500}, {30, 100, 0}},
       kQuietClock,
       seventh,
       1,
       1,
       1000.0 + 100.0 / 7 / 256},
      {"a count apart that is not exact",
       256,
       2000,
       {{20, 100, 500}},
       kQuietClock,
       seventh,
       0,
       0,
       1000.0},
      {"neighbours of other values",
       256,
       2000,
       {{50, 20000, 0}},
       kQuietClock,
       0.0,
       0,
       1,
       (255 * 1000.0 + 21000.0) / 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SampleSeries series = Scripted(c.n, 1000.0, c.timed, c.events);
    JudgeContext context = {};
    context.step = 1.0;
    context.clock = c.clock;
    context.interrupt_ticks = 1e-3 * kTicksPerSecond;
    context.cycle = 2;
    context.left_out_share = c.share;
    context.exact = c.exact;
    const SampleEstimate e = zem::internal::JudgeSamples(series, context);
    EXPECT_EQ(e.samples, c.n);
    EXPECT_EQ(e.apart, c.events.size());
    EXPECT_EQ(e.own, c.own);
    EXPECT_EQ(e.varies, c.own != 0);
    EXPECT_NEAR(e.ticks.value, c.figure, 1e-9 * c.figure);
    // The count gets the same samples and the same means.
    EXPECT_EQ(e.channel[0].value == 1000.0, c.own == 0 || c.exact == 0);
    // An own sample's time is known as well as their count is: the error
    // covers one of them.
    double own_excess = 0.0;
    for (const Event& ev : c.events) {
      own_excess = std::max(own_excess, fabs(ev.ticks));
    }
    if (c.own != 0) {
      const double one =
          (c.share > 0 ? c.share : 1.0) * own_excess / static_cast<double>(c.n);
      EXPECT_GE(e.ticks.error, one);
    }
  }
}

// The probe of the clock: spins timed back to back, those beyond the central
// window interrupted. A quiet clock's interruptions may last four times the
// longest seen (at least the bound asked for); where they took more than a
// hundredth of the time, any.
TEST(JudgeSamplesTest, TheClocksInterruptionsFromTimedSpins) {
  std::vector<double> quiet(500, 1000.0);
  quiet[100] += 200.0;
  quiet[300] += 150.0;
  const ClockInterruptions q =
      zem::internal::JudgeInterruptions(quiet.data(), quiet.size(), 1, 300.0);
  EXPECT_FALSE(q.noisy);
  EXPECT_DOUBLE_EQ(q.bound, 800.0);
  EXPECT_NEAR(q.share, 350.0 / (500 * 1000.0 + 350.0), 1e-12);
  EXPECT_DOUBLE_EQ(
      zem::internal::JudgeInterruptions(quiet.data(), 1, 1, 300.0).bound,
      300.0);
  std::vector<double> noisy = quiet;
  noisy[200] += 20000.0;
  const ClockInterruptions n =
      zem::internal::JudgeInterruptions(noisy.data(), noisy.size(), 1, 300.0);
  EXPECT_TRUE(n.noisy);
  EXPECT_TRUE(std::isinf(n.bound));
}

// The mean of the kept samples within the central window (five median
// absolute deviations and four of the clock's steps of the median): far
// outliers on either side drop out, and no level that the clock's rounding
// produces does: samples of 4 and 6 ticks (a paired difference moves in
// steps of two where the pieces' total is a whole number of ticks) average
// to 4.9, not 4.
TEST(SampleMeansTest, KeepsTheRoundingAndDropsFarOutliers) {
  const struct {
    const char* name;
    std::vector<double> values;
    double step;
    double kept_mean, mean;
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
    const size_t n = c.values.size();
    const zem::internal::Window w =
        zem::internal::CentralWindow(c.values.data(), n, c.step);
    std::vector<uint8_t> swapped(n), all(n, 1), kept(n);
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
      swapped[i] = i % 2;
      kept[i] = c.values[i] >= w.low && c.values[i] <= w.high;
      count += kept[i];
    }
    EXPECT_EQ(count, c.kept) << c.name;
    EXPECT_DOUBLE_EQ(zem::internal::OrderMean(c.values.data(), swapped.data(),
                                              kept.data(), n, 2, c.step)
                         .value,
                     c.kept_mean)
        << c.name;
    EXPECT_DOUBLE_EQ(zem::internal::OrderMean(c.values.data(), swapped.data(),
                                              all.data(), n, 2, c.step)
                         .value,
                     c.mean)
        << c.name;
  }
}

// Standard errors: that of the rounding for equal samples (a step over the
// root of their count), infinite for a single one, and widened for few
// samples: two samples of 0 and 20 have a standard deviation of 14.1 and a
// standard error of 10, which the factor for one degree of freedom makes
// 64.8. Each mean is that of the two orders' means: an order whose
// instructions cost 3 more (first action first: 7740, second first: 7737)
// cancels also where an interrupt took out a sample of one order.
TEST(SampleMeansTest, ErrorsAreHonestAndOrdersCancel) {
  const auto mean = [](const std::vector<double>& v,
                       const std::vector<uint8_t>& include) {
    std::vector<uint8_t> swapped(v.size());
    for (size_t i = 0; i < v.size(); ++i) swapped[i] = i % 2;
    return zem::internal::OrderMean(v.data(), swapped.data(), include.data(),
                                    v.size(), 2, 1.0);
  };
  EXPECT_DOUBLE_EQ(
      mean(std::vector<double>(9, 4), std::vector<uint8_t>(9, 1)).error,
      1.0 / 3.0);
  EXPECT_TRUE(std::isinf(mean({3}, {1}).error));
  EXPECT_NEAR(mean({0, 20}, {1, 1}).error, 64.8, 1e-9);
  const zem::internal::Figure orders =
      mean({7740, 7737, 7740, 7737, 7740, 7737, 7740, 7737},
           {1, 1, 0, 1, 1, 1, 1, 1});
  EXPECT_DOUBLE_EQ(orders.value, 7738.5);
}

// Runs of alike samples (the clock drifting, or a slow call in step with the
// samples for a while): the error is that of the means of eight runs of
// whole cycles, here 2.3 ticks, not that of samples taken as independent
// (about 1).
TEST(SampleMeansTest, RunsOfAlikeSamplesWidenTheError) {
  std::vector<double> runs(16, 100);
  runs.resize(32, 110);
  std::vector<uint8_t> swapped(32), all(32, 1);
  for (size_t i = 0; i < 32; ++i) swapped[i] = i % 2;
  const zem::internal::Figure f = zem::internal::OrderMean(
      runs.data(), swapped.data(), all.data(), 32, 2, 1.0);
  EXPECT_DOUBLE_EQ(f.value, 105.0);
  EXPECT_NEAR(f.error, 2.29, 0.01);
}

// Paired sampling on a clock of 16 nanoseconds per tick: the mean of the
// paired differences resolves the 100.5625-tick difference of two actions
// below a tick, one interrupt of 10 us drops out, and it stops after one
// round of exact-enough samples.
struct ScriptedClock {
  static uint64_t ns;
  static uint64_t Read() { return ns / 16; }
};
uint64_t ScriptedClock::ns = 0;

zem::internal::PairPlan ScriptedPlan() {
  zem::internal::PairPlan plan;
  plan.goal = 0.01;
  plan.max_rounds = 5;
  plan.min_ticks = 0;
  plan.max_ticks = ~uint64_t{0};
  plan.dither_spins = 16;
  return plan;
}

JudgeContext ScriptedContext() {
  JudgeContext context = {};
  context.step = 1.0;
  context.clock = kQuietClock;
  context.interrupt_ticks = 1e-3 * kTicksPerSecond;
  context.cycle = 2;
  return context;
}

TEST(SampleArmsTest, ResolvesBelowATickAndDropsAnInterrupt) {
  ScriptedClock::ns = 5;
  int runs = 0;
  uint32_t shifts = 0;
  const auto first = [&runs] {
    ScriptedClock::ns += 3000 + 1609 + (++runs == 7 ? 10000 : 0);
  };
  const auto second = [] { ScriptedClock::ns += 3000; };
  const auto shift = [&shifts](uint32_t r) {
    ScriptedClock::ns += r % 37;
    ++shifts;
  };
  SampleSeries series;
  zem::internal::SamplePairWith<ScriptedClock>(
      first, second, shift, ScriptedPlan(), ScriptedContext(), &series);
  const SampleEstimate e =
      zem::internal::JudgeSamples(series, ScriptedContext());
  EXPECT_EQ(e.samples, zem::internal::kPairsPerRound);
  EXPECT_EQ(shifts, e.samples);
  EXPECT_EQ(e.kept, e.samples - 1);
  EXPECT_FALSE(e.varies);
  EXPECT_NEAR(e.ticks.value, 100.5625, 3.0 * e.ticks.error);
  EXPECT_LT(e.ticks.error, 0.3);
}

// When sampling stops, always after a whole cycle: once the first round is
// in, the timed pieces have taken min_ticks (here at the 24th sample) and
// the figure is precise enough; out of time (at the eighth), also within
// the first round; or after the rounds asked for.
TEST(SampleArmsTest, StopsAtItsExposureTimeOrRounds) {
  const struct {
    const char* name;
    uint64_t min_ticks, max_ticks;
    size_t max_rounds;
    double goal;
    size_t samples;
  } cases[] = {
      {"exposed and precise", 360000, ~uint64_t{0}, 5, 10.0, 24},
      {"precise at once", 0, ~uint64_t{0}, 5, 10.0, 16},
      {"out of time", ~uint64_t{0}, 120000, 5, 10.0, 8},
      {"one round", ~uint64_t{0}, ~uint64_t{0}, 1, 10.0, 16},
      {"three rounds", ~uint64_t{0}, ~uint64_t{0}, 3, 10.0, 64},
  };
  for (const auto& c : cases) {
    ScriptedClock::ns = 0;
    const auto first = [] { ScriptedClock::ns += 16 * 10000; };
    const auto second = [] { ScriptedClock::ns += 16 * 5000; };
    zem::internal::PairPlan plan = ScriptedPlan();
    plan.min_ticks = c.min_ticks;
    plan.max_ticks = c.max_ticks;
    plan.max_rounds = c.max_rounds;
    plan.goal = c.goal;
    SampleSeries series;
    zem::internal::SamplePairWith<ScriptedClock>(first, second,
                                                 zem::internal::NoShift, plan,
                                                 ScriptedContext(), &series);
    EXPECT_EQ(series.size(), c.samples) << c.name;
  }
}

}  // namespace
