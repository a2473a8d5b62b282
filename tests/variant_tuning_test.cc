// Tune (zem/variant_tuning.h): the decision on known figures (beyond the
// errors only, weighted, a missing figure, ties), the result's text and JSON,
// refused weights, and, measured under user-mode emulation (the clock follows
// the host: retried), a table whose best-target variant is slower, one whose
// best-target variant is fastest, and an earlier choice kept.

#include "zem/variant_tuning.h"

#include <gtest/gtest.h>
#include <math.h>

#include <string>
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
  } cases[] = {
      {"faster at both",
       {{10, 100}, {8, 80}, {20, 200}},
       0.01f,
       {1, 1},
       1,
       TuningResult::kChosen},
      {"the fastest of those beyond the error",
       {{10, 100}, {8, 80}, {4, 40}},
       0.01f,
       {1, 1},
       2,
       TuningResult::kChosen},
      {"dispatch's own is the fastest",
       {{8, 80}, {10, 100}, {20, 200}},
       0.01f,
       {1, 1},
       kNone,
       TuningResult::kKept},
      // 10 against 9.5: apart by 0.5, the errors 3 (0.1 + 0.095) = 0.585.
      {"within the errors",
       {{10, 100}, {9.5f, 95}, {20, 200}},
       0.01f,
       {1, 1},
       kNone,
       TuningResult::kKept},
      {"equal figures",
       {{10, 100}, {10, 100}, {10, 100}},
       0.0f,
       {1, 1},
       kNone,
       TuningResult::kKept},
      // Of two equally fast, the better target.
      {"a tie between the faster ones",
       {{10, 100}, {5, 50}, {5, 50}},
       0.0f,
       {1, 1},
       1,
       TuningResult::kChosen},
      // AdvSimd faster at 16, slower at 256: the weights decide.
      {"weighted to the small input",
       {{10, 100}, {5, 110}, {20, 200}},
       0.0f,
       {100, 1},
       1,
       TuningResult::kChosen},
      {"weighted to the large input",
       {{10, 100}, {5, 110}, {20, 200}},
       0.0f,
       {1, 1},
       kNone,
       TuningResult::kKept},
      {"an input of weight 0 does not count",
       {{10, 100}, {5, 1000}, {20, 200}},
       0.0f,
       {1, 0},
       1,
       TuningResult::kChosen},
      {"an input of weight 0 may lack figures",
       {{10, -1}, {5, -1}, {20, -1}},
       0.0f,
       {1, 0},
       1,
       TuningResult::kChosen},
      {"a variant without a figure",
       {{10, 100}, {5, -1}, {4, 40}},
       0.01f,
       {1, 1},
       kNone,
       TuningResult::kFailed},
      {"dispatch's own without a figure",
       {{-1, 100}, {5, 50}, {4, 40}},
       0.01f,
       {1, 1},
       kNone,
       TuningResult::kFailed},
      {"an error that is not a number",
       {{10, 100}, {5, 50}, {20, 200}},
       NAN,
       {1, 1},
       kNone,
       TuningResult::kKept},
  };
  for (const Case& c : cases) {
    TuningResult r;
    r.comparison = Figures(c.ticks, c.error);
    r.weights = c.weights;
    internal::WeighFigures(&r);
    const internal::TuningDecision d = internal::DecideChoice(
        r.comparison, r.weighted_ticks, r.weighted_errors);
    EXPECT_EQ(d.row, c.row) << c.what;
    EXPECT_EQ(d.outcome, c.outcome) << c.what;
  }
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
      r = Tune<Table>(func, nullptr, inputs, weights, 3, Params());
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
