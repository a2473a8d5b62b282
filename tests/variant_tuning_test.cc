// Tune (zem/variant_tuning.h): the decision on known figures (beyond the
// errors only, weighted against input by input, a partial set, ties, every
// variant alike), two passes' figures in one, the result's text and JSON,
// refused weights, and, measured under user-mode emulation (the clock follows
// the host: retried), the passes' order, a table whose best-target variant is
// slower, one whose best-target variant is fastest, an earlier choice kept,
// and a variant that cannot be measured.

#include "zem/variant_tuning.h"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/jump_adds.h"
#include "tests/support/retry.h"
#include "tests/support/warnings.h"

namespace {

using namespace zem;  // NOLINT: the target constants

CountedResult Record(size_t input, float ticks, float rel_error) {
  CountedResult r;
  r.ticks = {input, ticks, rel_error};
  return r;
}

// Three variants, dispatch's own first, over inputs 16 and 256, from
// figures per variant: {ticks at 16, ticks at 256} (negative: no record),
// each with relative error `error`.
VariantComparison Figures(const std::vector<std::vector<float>>& ticks,
                          float error) {
  VariantComparison c;
  c.inputs = {16, 256};
  const int64_t targets[] = {kTargetScalable, kTargetAdvSimd, kTargetFallback};
  c.dispatched = targets[0];
  for (size_t row = 0; row < ticks.size(); ++row) {
    VariantFigures v;
    v.target = targets[row];
    for (size_t column = 0; column < 2; ++column) {
      if (ticks[row][column] >= 0.0f) {
        v.results.push_back(
            Record(c.inputs[column], ticks[row][column], error));
      }
    }
    c.variants.push_back(v);
  }
  return c;
}

TEST(DecideChoice, OnKnownFigures) {
  constexpr size_t kNone = VariantComparison::kNone;
  struct Case {
    const char* what;
    std::vector<std::vector<float>> ticks;
    float error;
    std::vector<double> weights;
    size_t row;
    TuningResult::Outcome outcome;
    const char* reason;  // a part of it
  } cases[] = {
      {"faster at both",
       {{10, 100}, {8, 80}, {20, 200}},
       0.01f,
       {1, 1},
       1,
       TuningResult::kChosen,
       "AdvSimd is 1.25x as fast as Scalable (dispatch's own choice), beyond "
       "both figures' errors"},
      {"the fastest of those beyond the error",
       {{10, 100}, {8, 80}, {4, 40}},
       0.01f,
       {1, 1},
       2,
       TuningResult::kChosen,
       "Fallback is 2.50x as fast"},
      {"dispatch's own is the fastest",
       {{8, 80}, {10, 100}, {20, 200}},
       0.01f,
       {1, 1},
       kNone,
       TuningResult::kKept,
       "no variant beats Scalable (dispatch's own choice) beyond both "
       "figures' errors"},
      // 10 against 9.5: apart by 0.5, the errors 3 (0.1 + 0.095) = 0.585.
      {"within the errors",
       {{10, 100}, {9.5f, 95}, {20, 200}},
       0.01f,
       {1, 1},
       kNone,
       TuningResult::kKept,
       "errors"},
      // Of two equally fast, the better target.
      {"a tie between the faster ones",
       {{10, 100}, {5, 50}, {5, 50}},
       0.0f,
       {1, 1},
       1,
       TuningResult::kChosen,
       "AdvSimd is 2.00x"},
      // AdvSimd faster at 16, slower at 256: the weighted time decides, and
      // the reason names the input where the other answer holds.
      {"weighted to the small input",
       {{10, 100}, {5, 110}, {20, 200}},
       0.0f,
       {100, 1},
       1,
       TuningResult::kChosen,
       "errors in the weighted time (input by input, faster beyond the "
       "errors: Scalable at 256)"},
      {"weighted to the large input",
       {{10, 100}, {5, 110}, {20, 200}},
       0.0f,
       {1, 1},
       kNone,
       TuningResult::kKept,
       "errors in the weighted time (input by input, faster beyond the "
       "errors: AdvSimd at 16)"},
      // Faster at 16 beyond the errors (apart by 1 against 3 (0.1 + 0.09)
      // = 0.57), the same at 256: in the weighted time apart by 0.5
      // against 3 (0.55 + 0.545) = 3.29, within the errors.
      {"beaten at one input, within the errors weighted",
       {{10, 100}, {9, 100}, {20, 200}},
       0.01f,
       {1, 1},
       kNone,
       TuningResult::kKept,
       "errors in the weighted time (input by input, faster beyond the "
       "errors: AdvSimd at 16)"},
      {"an input of weight 0 does not count",
       {{10, 100}, {5, 1000}, {20, 200}},
       0.0f,
       {1, 0},
       1,
       TuningResult::kChosen,
       "AdvSimd is 2.00x as fast as Scalable (dispatch's own choice), beyond "
       "both figures' errors"},
      {"an input of weight 0 may lack figures",
       {{10, -1}, {5, -1}, {20, -1}},
       0.0f,
       {1, 0},
       1,
       TuningResult::kChosen,
       "AdvSimd is 2.00x"},
      // A partial set decides nothing, whoever lacks the figure.
      {"a variant without a figure",
       {{10, 100}, {5, -1}, {4, 40}},
       0.01f,
       {1, 1},
       kNone,
       TuningResult::kFailed,
       "no figure for AdvSimd at 256"},
      {"a slower variant without a figure",
       {{10, 100}, {5, 50}, {-1, 400}},
       0.01f,
       {1, 1},
       kNone,
       TuningResult::kFailed,
       "no figure for Fallback at 16"},
      {"dispatch's own without a figure",
       {{-1, 100}, {5, 50}, {4, 40}},
       0.01f,
       {1, 1},
       kNone,
       TuningResult::kFailed,
       "no figure for Scalable at 16"},
      {"an error that is not a number",
       {{10, 100}, {5, 50}, {20, 200}},
       NAN,
       {1, 1},
       kNone,
       TuningResult::kKept,
       "no variant beats"},
      // Without counts, equal ticks everywhere: func calls no table.
      {"every variant alike",
       {{10, 100}, {10, 100}, {10, 100}},
       0.0f,
       {1, 1},
       kNone,
       TuningResult::kFailed,
       "every variant measured the same"},
  };
  for (const Case& c : cases) {
    TuningResult r;
    r.comparison = Figures(c.ticks, c.error);
    r.weights = c.weights;
    internal::WeighFigures(&r);
    const internal::TuningDecision d = internal::DecideChoice(r);
    EXPECT_EQ(d.row, c.row) << c.what;
    EXPECT_EQ(d.outcome, c.outcome) << c.what;
    EXPECT_NE(d.reason.find(c.reason), std::string::npos)
        << c.what << ": " << d.reason;
  }
  // Dispatch's own variant not among the rows (the configuration changed).
  TuningResult r;
  r.comparison = Figures({{10, 100}, {5, 50}}, 0.01f);
  r.comparison.dispatched = kTargetAdvSimdAes;
  r.weights = {1, 1};
  internal::WeighFigures(&r);
  EXPECT_EQ(internal::DecideChoice(r).outcome, TuningResult::kFailed);
}

// Two figures of one variant and input in one: the mean weighted by their
// errors, the error widened by the difference beyond them.
TEST(MergeFigures, MeanAndError) {
  struct Case {
    const char* what;
    double a, ea, b, eb;
    double ticks, error;
  } cases[] = {
      {"alike, like errors: 1 / sqrt(2) of either", 10, 0.1, 10, 0.1, 10,
       0.1 / sqrt(2.0)},
      {"within their errors", 10, 0.1, 10.1, 0.1, 10.05, 0.1 / sqrt(2.0)},
      // Weights 100 and 1; apart by 2 against errors whose squares sum to
      // 1.01: 1 / 101 + (4 - 1.01) / 4.
      {"one far less certain", 10, 0.1, 12, 1.0, 1012.0 / 101.0,
       sqrt(1.0 / 101.0 + 2.99 / 4.0)},
      {"apart far beyond their errors: about half the difference", 10, 0.1, 12,
       0.1, 11, sqrt(0.005 + 3.98 / 4.0)},
      {"exact figures: the plain mean, half the difference", 10, 0, 10.2, 0,
       10.1, 0.1},
      {"one exact: the plain mean", 10, 0, 10, 0.1, 10, 0.05},
  };
  for (const Case& c : cases) {
    const internal::MergedFigure m =
        internal::MergeFigures(c.a, c.ea, c.b, c.eb);
    EXPECT_NEAR(m.ticks, c.ticks, 1e-9) << c.what;
    EXPECT_NEAR(m.error, c.error, 1e-9) << c.what;
    // The same either way round.
    const internal::MergedFigure swapped =
        internal::MergeFigures(c.b, c.eb, c.a, c.ea);
    EXPECT_NEAR(swapped.ticks, m.ticks, 1e-9) << c.what;
    EXPECT_NEAR(swapped.error, m.error, 1e-9) << c.what;
  }
  EXPECT_TRUE(isnan(internal::MergeFigures(10, NAN, 10, 0.1).error));
}

// The passes in one comparison: a record where both passes have one, counts
// valid where both are; passes over other variants or another dispatched
// target do not merge.
TEST(MergePasses, RecordsWhereBothPassesHaveOne) {
  const VariantComparison first = Figures({{10, 100}, {8, -1}}, 0.01f);
  VariantComparison second = Figures({{10.2f, 110}, {8, 80}}, 0.01f);
  second.variants[1].results[0].counts.valid_bits = 1u << kCallInstructions;
  second.variants[1].results[0].counts.per_call[kCallInstructions] = 128;
  VariantComparison merged;
  ASSERT_TRUE(internal::MergePasses(first, second, &merged));
  ASSERT_EQ(merged.variants.size(), 2u);
  EXPECT_EQ(merged.dispatched, kTargetScalable);
  EXPECT_EQ(merged.inputs, first.inputs);
  const CountedResult* at256 = merged.Record(0, 1);
  ASSERT_NE(at256, nullptr);
  const internal::MergedFigure expected =
      internal::MergeFigures(100, 1, 110, 1.1);
  EXPECT_FLOAT_EQ(at256->ticks.ticks_per_call, expected.ticks);
  EXPECT_NEAR(at256->ticks.worst_rel_mad * expected.ticks, expected.error,
              1e-4);
  // AdvSimd lacks 256 in the first pass; its count at 16 is in one pass.
  EXPECT_EQ(merged.Record(1, 1), nullptr);
  ASSERT_NE(merged.Record(1, 0), nullptr);
  EXPECT_FALSE(merged.Record(1, 0)->counts.IsValid(kCallInstructions));
  VariantComparison counted = second;
  ASSERT_TRUE(internal::MergePasses(counted, second, &merged));
  EXPECT_EQ(merged.Record(1, 0)->counts.per_call[kCallInstructions], 128);

  VariantComparison other = second;
  other.dispatched = kTargetAdvSimd;
  VariantComparison untouched;
  EXPECT_FALSE(internal::MergePasses(first, other, &untouched));
  other = second;
  other.variants[1].target = kTargetAdvSimdAes;
  EXPECT_FALSE(internal::MergePasses(first, other, &untouched));
  other = second;
  other.variants.pop_back();
  EXPECT_FALSE(internal::MergePasses(first, other, &untouched));
  EXPECT_TRUE(untouched.variants.empty());
}

// What the passes' difference buys: dispatch's own variant, measured while
// the machine was slow in one pass, is beaten beyond that pass's errors,
// but the merged figures' errors cover the difference, and nothing is
// chosen.
TEST(MergePasses, ASlowSpellInOnePassChoosesNothing) {
  const VariantComparison slow = Figures({{11, 110}, {10, 100}}, 0.002f);
  const VariantComparison fast = Figures({{9.9f, 99}, {10, 100}}, 0.002f);
  TuningResult r;
  ASSERT_TRUE(internal::MergePasses(slow, fast, &r.comparison));
  r.weights = {1, 1};
  internal::WeighFigures(&r);
  EXPECT_EQ(internal::DecideChoice(r).outcome, TuningResult::kKept);
  // The slow pass alone would have chosen AdvSimd.
  TuningResult alone;
  alone.comparison = slow;
  alone.weights = {1, 1};
  internal::WeighFigures(&alone);
  EXPECT_EQ(internal::DecideChoice(alone).outcome, TuningResult::kChosen);
}

// A pass through a scripted measurement: each variant's figures in turn
// (ticks, relative error; a negative error fails), which record it keeps,
// and how many calls it makes.
struct Scripted {
  std::vector<std::pair<float, float>> figures;
  size_t next = 0;
};
Scripted scripted[2];  // Fallback's (0) and AdvSimd's (1)
int64_t ScriptedTarget();
size_t ScriptedMeasure(BenchFunc, const uint8_t*, const size_t* inputs, size_t,
                       CountedResult* results, const Params&) {
  Scripted& s = scripted[ScriptedTarget() == kTargetFallback ? 0 : 1];
  const std::pair<float, float> figure = s.figures[s.next++];
  if (figure.second < 0.0f) return 0;
  results[0] = Record(inputs[0], figure.first, figure.second);
  return 1;
}

size_t Nothing(size_t) { return 0; }
using ScriptedTable =
    DispatchTable<size_t(size_t), Variant<kTargetAdvSimd, &Nothing>,
                  Variant<kTargetFallback, &Nothing>>;
int64_t ScriptedTarget() { return ScriptedTable::Target(); }

TEST(MeasurePass, RetriesFailedAndImpreciseFigures) {
  SetSupportedTargetsForTest(kTargetAdvSimd | kTargetFallback |
                             kTargetFallbackLast);
  struct Case {
    const char* what;
    std::vector<std::pair<float, float>> figures;
    size_t calls;
    float ticks;  // of the record kept; negative: none
  } cases[] = {
      {"precise at once", {{10, 0.01f}}, 1, 10},
      {"a failure, then precise", {{0, -1}, {11, 0.02f}}, 2, 11},
      {"imprecise three times: the most precise",
       {{10, 0.2f}, {12, 0.05f}, {13, 0.1f}},
       3,
       12},
      {"imprecise, then precise", {{10, 0.2f}, {14, 0.03f}}, 2, 14},
      {"three failures: no record", {{0, -1}, {0, -1}, {0, -1}}, 3, -1},
  };
  for (const Case& c : cases) {
    scripted[0] = {c.figures, 0};
    scripted[1] = {{{20, 0.01f}}, 0};
    const size_t input = 64;
    const VariantComparison pass = internal::MeasurePass<ScriptedTable>(
        &ScriptedMeasure, nullptr, nullptr, {input}, Params(), false);
    EXPECT_EQ(scripted[0].next, c.calls) << c.what;
    EXPECT_EQ(scripted[1].next, 1u) << c.what;
    ASSERT_EQ(pass.variants.size(), 2u);
    EXPECT_EQ(pass.variants[1].target, kTargetFallback);
    const CountedResult* kept = pass.Record(1, 0);
    if (c.ticks < 0) {
      EXPECT_EQ(kept, nullptr) << c.what;
    } else {
      ASSERT_NE(kept, nullptr) << c.what;
      EXPECT_EQ(kept->ticks.ticks_per_call, c.ticks) << c.what;
    }
  }
  SetSupportedTargetsForTest(0);
}

// ---------------------------------------------------------------------------
// Measured: plain functions registered under targets, so every variant runs
// on any processor; each costs its number of adds per input.

template <size_t kAddsPerInput>
size_t Adds(size_t n) {
  return zem_test::JumpAdds(nullptr, kAddsPerInput * n);
}

// The best target's variant is four times as slow.
using SlowBestTable =
    DispatchTable<size_t(size_t), Variant<kTargetAdvSimd, &Adds<8>>,
                  Variant<kTargetFallback, &Adds<2>>>;
// The best target's variant is the fastest.
using FastBestTable =
    DispatchTable<size_t(size_t), Variant<kTargetAdvSimd, &Adds<2>>,
                  Variant<kTargetFallback, &Adds<8>>>;

size_t CallSlowBest(const void*, size_t n) { return SlowBestTable::Call(n); }
size_t CallFastBest(const void*, size_t n) { return FastBestTable::Call(n); }

class TuneTest : public testing::Test {
 protected:
  void SetUp() override { SetSupportedTargetsForTest(0x6000000030000000); }
  void TearDown() override {
    UndoChoice<SlowBestTable>();
    UndoChoice<FastBestTable>();
    SetSupportedTargetsForTest(0);
    DisableTargets(0);
  }

  // Tune, retried while a busy host leaves a figure missing.
  template <typename Table>
  static TuningResult TuneAll(BenchFunc func, const double* weights) {
    const size_t inputs[] = {128, 512, 256};
    TuningResult r;
    zem_test::RetryMeasurement([&] {
      r = Tune<Table>(func, nullptr, inputs, weights, 3);
      zem_test::ForgetFailedMeasurements();
      return r.outcome != TuningResult::kFailed;
    });
    return r;
  }
};

TEST_F(TuneTest, SlowerBestTargetIsTunedAway) {
  const zem_test::WarningRecorder recorder;
  const double weights[] = {1, 2, 1};
  const TuningResult r = TuneAll<SlowBestTable>(&CallSlowBest, weights);
  ASSERT_EQ(r.outcome, TuningResult::kChosen) << r.Text();
  EXPECT_EQ(r.chosen, kTargetFallback);
  EXPECT_EQ(r.previous, 0);
  EXPECT_EQ(r.comparison.dispatched, kTargetAdvSimd);
  EXPECT_EQ(r.comparison.inputs, (std::vector<size_t>{128, 256, 512}));
  EXPECT_EQ(r.weights, (std::vector<double>{1, 1, 2}));
  EXPECT_EQ(SlowBestTable::Target(), kTargetFallback);
  EXPECT_EQ(ChosenVariant<SlowBestTable>(), kTargetFallback);
  const std::string text = r.Text();
  EXPECT_NE(text.find("weighted ticks per call (weights 128: 1, 256: 1, 512: "
                      "2): AdvSimd "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\ntuned: Fallback chosen: Fallback is "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("x as fast as AdvSimd (dispatch's own choice), beyond "
                      "both figures' errors\n"),
            std::string::npos)
      << text;
  const std::string json = r.Json();
  EXPECT_NE(json.find("\"outcome\": \"chosen\",\n\"chosen\": \"Fallback\",\n"
                      "\"previous\": null,"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"weights\": [1, 1, 2]"), std::string::npos) << json;
  EXPECT_NE(json.find("{\"target\": \"AdvSimd\", \"ticks_per_call\": "),
            std::string::npos)
      << json;
  // Tuning again measures the variants, not the choice: the same outcome.
  const TuningResult again = TuneAll<SlowBestTable>(&CallSlowBest, weights);
  EXPECT_EQ(again.outcome, TuningResult::kChosen);
  EXPECT_EQ(again.previous, kTargetFallback);
  EXPECT_EQ(again.comparison.dispatched, kTargetAdvSimd);
}

TEST_F(TuneTest, FastestBestTargetIsLeftAlone) {
  const TuningResult r = TuneAll<FastBestTable>(&CallFastBest, nullptr);
  ASSERT_EQ(r.outcome, TuningResult::kKept) << r.Text();
  EXPECT_EQ(r.chosen, 0);
  EXPECT_EQ(ChosenVariant<FastBestTable>(), 0);
  EXPECT_EQ(FastBestTable::Target(), kTargetAdvSimd);
  EXPECT_NE(r.Text().find("\ntuned: nothing chosen: no variant beats AdvSimd "
                          "(dispatch's own choice) beyond both figures' "
                          "errors; the table is left as it was (dispatch by "
                          "targets)\n"),
            std::string::npos)
      << r.Text();
  // An earlier choice stays where the figures give no new one.
  ASSERT_TRUE(ChooseVariant<FastBestTable>(kTargetFallback));
  const TuningResult kept = TuneAll<FastBestTable>(&CallFastBest, nullptr);
  EXPECT_EQ(kept.outcome, TuningResult::kKept);
  EXPECT_EQ(kept.comparison.dispatched, kTargetAdvSimd);
  EXPECT_EQ(kept.previous, kTargetFallback);
  EXPECT_EQ(ChosenVariant<FastBestTable>(), kTargetFallback);
  EXPECT_NE(kept.Text().find("left as it was (its earlier choice)"),
            std::string::npos);
}

// The variants and inputs in the order their calls ran: a new entry
// whenever the variant or the input changes.
std::vector<std::pair<int64_t, size_t>> runs;
template <int64_t kTarget>
size_t Logged(size_t n) {
  if (runs.empty() || runs.back() != std::make_pair(kTarget, n)) {
    runs.emplace_back(kTarget, n);
  }
  return zem_test::JumpAdds(nullptr, n);
}
using LoggedTable =
    DispatchTable<size_t(size_t),
                  Variant<kTargetAdvSimdAes, &Logged<kTargetAdvSimdAes>>,
                  Variant<kTargetAdvSimd, &Logged<kTargetAdvSimd>>,
                  Variant<kTargetFallback, &Logged<kTargetFallback>>>;
size_t CallLogged(const void*, size_t n) { return LoggedTable::Call(n); }

// Each variant alone at each input, the inputs ascending and the variants
// best target first; then all of it in the opposite order.
TEST_F(TuneTest, PassesMeasureInOppositeOrders) {
  const size_t inputs[] = {128, 64};
  TuningResult r;
  zem_test::RetryMeasurement([&] {
    runs.clear();
    r = Tune<LoggedTable>(&CallLogged, nullptr, inputs, nullptr, 2);
    return r.outcome != TuningResult::kFailed;
  });
  EXPECT_NE(r.outcome, TuningResult::kFailed) << r.Text();
  const int64_t aes = kTargetAdvSimdAes, simd = kTargetAdvSimd,
                fallback = kTargetFallback;
  const std::vector<std::pair<int64_t, size_t>> expected = {
      {aes, 64},      {simd, 64},      {fallback, 64}, {aes, 128},
      {simd, 128},    {fallback, 128}, {simd, 128},    {aes, 128},
      {fallback, 64}, {simd, 64},      {aes, 64}};
  EXPECT_EQ(runs, expected);
  UndoChoice<LoggedTable>();
}

// A variant that cannot be measured (its calls throw): tried
// kMeasureAttempts times in each pass, then no figure, so nothing is chosen,
// though the other is four times as slow.
size_t Throws(size_t) { throw std::runtime_error("no"); }
using UnmeasurableTable =
    DispatchTable<size_t(size_t), Variant<kTargetAdvSimd, &Adds<8>>,
                  Variant<kTargetFallback, &Throws>>;
size_t CallUnmeasurable(const void*, size_t n) {
  return UnmeasurableTable::Call(n);
}

TEST_F(TuneTest, AVariantWithoutAFigureChoosesNothing) {
  const zem_test::WarningRecorder recorder;
  const size_t input = 64;
  const TuningResult r =
      Tune<UnmeasurableTable>(&CallUnmeasurable, nullptr, &input, nullptr, 1);
  EXPECT_EQ(r.outcome, TuningResult::kFailed);
  EXPECT_EQ(r.reason, "no figure for Fallback at 64");
  EXPECT_EQ(ChosenVariant<UnmeasurableTable>(), 0);
  EXPECT_NE(r.Text().find("tuned: nothing chosen: no figure for Fallback at "
                          "64; the table is left as it was (dispatch by "
                          "targets)\n"),
            std::string::npos)
      << r.Text();
  const std::string thrown =
      "Measurement failed: an exception was thrown: no\n";
  EXPECT_EQ(
      std::count(zem_test::warnings.begin(), zem_test::warnings.end(), thrown),
      2 * internal::kMeasureAttempts);
}

TEST_F(TuneTest, BadWeightsMeasureNothing) {
  const size_t inputs[] = {16, 32};
  const double negative[] = {1, -1};
  const double zero[] = {0, 0};
  const double infinite[] = {1, INFINITY};
  const char kWeights[] =
      "Tune: weights must be finite, none negative, one above 0; nothing "
      "measured, nothing changed";
  struct Case {
    const double* weights;
    size_t n;
    const char* warning;
  } cases[] = {
      {negative, 2, kWeights},
      {zero, 2, kWeights},
      {infinite, 2, kWeights},
      {nullptr, 0,
       "Tune: no input to measure; nothing measured, nothing "
       "changed"},
  };
  for (const Case& c : cases) {
    const zem_test::WarningRecorder recorder;
    const TuningResult r = Tune<SlowBestTable>(&CallSlowBest, nullptr, inputs,
                                               c.weights, c.n, Params());
    EXPECT_EQ(r.outcome, TuningResult::kRefused);
    EXPECT_TRUE(r.comparison.variants.empty());
    EXPECT_EQ(zem_test::warnings, std::vector<std::string>{c.warning});
    EXPECT_EQ(ChosenVariant<SlowBestTable>(), 0);
    EXPECT_EQ(r.Text().rfind("tuned: nothing measured: ", 0), 0u);
    EXPECT_NE(r.Json().find("\"outcome\": \"refused\""), std::string::npos);
  }
}

}  // namespace
