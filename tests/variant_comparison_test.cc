// MeasureVariants and its result (zem/variant_comparison.h): the table, the
// JSON and the verdicts of constructed comparisons (a partial set, ties, an
// unresolved cell, variants that measured alike, an empty list of inputs,
// a locale whose decimal point is two bytes), each comparison's JSON printed
// after a line `json NAME` for tools/plot_variants.py check
// (check_variant_comparison_json.sh); the row that keeps every record it
// measured, through a stand-in for MeasureShortCounts; and, measured under
// user-mode emulation (no counter opens; the clock follows the host, so
// measurements are retried), the rows, the variant each row ran, the one
// warning, and the configuration after a throw and after failed
// measurements. A target the program disabled never runs while a
// comparison caps the others, through the setters' seam and with threads
// dispatching meanwhile.

#include "zem/variant_comparison.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/jump_adds.h"
#include "tests/support/retry.h"
#include "tests/support/warnings.h"
#include "zem/dispatch_queries.h"
#include "zem/internal/measure_short.h"
#include "zem/internal/target_detect.h"

namespace {

using namespace zem;  // NOLINT: the target constants

// ---------------------------------------------------------------------------
// The result, built by hand: figures chosen to be exact in binary.

CountedResult Record(size_t input, float ticks, float rel_error,
                     float instructions = -1.0f) {
  CountedResult r;
  r.ticks = {input, ticks, rel_error};
  if (instructions >= 0.0f) {
    r.counts.valid_bits = 1u << kCallInstructions;
    r.counts.per_call[kCallInstructions] = instructions;
    r.counts.scale[kCallInstructions] = 1.0f;
  }
  return r;
}

constexpr float kSmall = 1.0f / 128;  // relative errors
constexpr float kLarger = 1.0f / 64;
constexpr float kTiny = 1.0f / 1024;

// The comparison's JSON, for the checker.
void ShowJson(const char* name, const VariantComparison& c) {
  printf("zem-test: json %s\n%s", name, c.Json().c_str());
}

// At 16 AdvSimd beats the dispatched Scalable by far more than the error; at
// 256 the two are tied within the error; at 4096 Scalable is the fastest.
// One variant has no record (every input unresolved), another one record.
VariantComparison Known() {
  VariantComparison c;
  c.inputs = {16, 256, 4096};
  c.dispatched = kTargetScalable;
  c.ticks_per_second = 62500000.0;
  c.variants = {
      {kTargetScalable,
       {Record(16, 10.0f, kSmall, 160.0f), Record(256, 20.0f, kSmall, 320.0f),
        Record(4096, 100.0f, kLarger, 1600.0f)}},
      {kTargetAdvSimdDotBf16, {}},  // its measurement failed
      {kTargetAdvSimdAes, {Record(256, 30.0f, kSmall)}},  // failed for two
      {kTargetAdvSimd,
       {Record(16, 5.0f, kSmall, 80.0f), Record(256, 19.75f, kSmall, 316.0f),
        Record(4096, 400.0f, kSmall, 6400.0f)}},
      {kTargetFallback,
       {Record(16, 40.0f, kTiny), Record(256, 640.0f, kTiny),
        Record(4096, 10240.0f, kTiny)}},
  };
  return c;
}

// Not one input has every variant measured: no "fastest", and the dispatched
// variant, beaten at 16, is unknown elsewhere.
TEST(VariantComparisonResult, TableOfAKnownComparison) {
  ShowJson("known", Known());
  EXPECT_EQ(Known().Text(), &R"(
ticks [instructions] per call and speed against Fallback, by input; * dispatched
| variant          | error |                  16 |                  256 |                   4096 |
|------------------|-------|---------------------|----------------------|------------------------|
| * Scalable       | 1.56% | 10.00 [160.0] 4.00x | 20.00 [320.0] 32.00x | 100.0 [1600.0] 102.40x |
|   AdvSimdDotBf16 |     - |              failed |               failed |                 failed |
|   AdvSimdAes     | 0.78% |              failed |         30.00 21.33x |                 failed |
|   AdvSimd        | 0.78% | 5.000 [80.00] 8.00x | 19.75 [316.0] 32.41x |  400.0 [6400.0] 25.60x |
|   Fallback       | 0.10% |         40.00 1.00x |          640.0 1.00x |          10240.0 1.00x |
fastest measured: AdvSimd at 16; Scalable = AdvSimd at 256; Scalable at 4096; not measured: AdvSimdDotBf16 (16, 256, 4096), AdvSimdAes (16, 4096)
dispatched: Scalable, not the fastest at 16 (AdvSimd 2.00x as fast); unknown at 256, 4096 (not every variant measured)
)"[1]);
}

TEST(VariantComparisonResult, JsonOfAKnownComparison) {
  EXPECT_EQ(
      Known().Json(),
      "{\n"
      "  \"inputs\": [16, 256, 4096],\n"
      "  \"dispatched\": \"Scalable\",\n"
      "  \"ticks_per_second\": 62500000,\n"
      "  \"emulated\": false,\n"
      "  \"variants_alike\": false,\n"
      "  \"variants\": [\n"
      "    {\"target\": \"Scalable\", \"dispatched\": true, \"measured\": "
      "true, \"ticks_per_call\": [10, 20, 100], \"worst_rel_mad\": "
      "[0.0078125, 0.0078125, 0.015625], \"instructions_per_call\": [160, "
      "320, 1600], \"vs_fallback\": [4, 32, 102.4]},\n"
      "    {\"target\": \"AdvSimdDotBf16\", \"dispatched\": false, "
      "\"measured\": false, \"ticks_per_call\": [null, null, null], "
      "\"worst_rel_mad\": [null, null, null], \"instructions_per_call\": "
      "[null, null, null], \"vs_fallback\": [null, null, null]},\n"
      "    {\"target\": \"AdvSimdAes\", \"dispatched\": false, \"measured\": "
      "true, \"ticks_per_call\": [null, 30, null], \"worst_rel_mad\": [null, "
      "0.0078125, null], \"instructions_per_call\": [null, null, null], "
      "\"vs_fallback\": [null, 21.3333333, null]},\n"
      "    {\"target\": \"AdvSimd\", \"dispatched\": false, \"measured\": "
      "true, \"ticks_per_call\": [5, 19.75, 400], \"worst_rel_mad\": "
      "[0.0078125, 0.0078125, 0.0078125], \"instructions_per_call\": [80, "
      "316, 6400], \"vs_fallback\": [8, 32.4050633, 25.6]},\n"
      "    {\"target\": \"Fallback\", \"dispatched\": false, \"measured\": "
      "true, \"ticks_per_call\": [40, 640, 10240], \"worst_rel_mad\": "
      "[0.0009765625, 0.0009765625, 0.0009765625], "
      "\"instructions_per_call\": [null, null, null], \"vs_fallback\": [1, "
      "1, 1]}\n"
      "  ],\n"
      "  \"not_measured\": [[\"AdvSimdDotBf16\", \"AdvSimdAes\"], "
      "[\"AdvSimdDotBf16\"], [\"AdvSimdDotBf16\", \"AdvSimdAes\"]],\n"
      "  \"fastest\": [null, null, null],\n"
      "  \"fastest_measured\": [[\"AdvSimd\"], [\"Scalable\", \"AdvSimd\"], "
      "[\"Scalable\"]],\n"
      "  \"dispatched_fastest\": [false, null, null],\n"
      "  \"not_fastest\": [\n"
      "    {\"input\": 16, \"faster\": \"AdvSimd\", \"ratio\": 2}\n"
      "  ]\n"
      "}\n");
}

// Rows of a constructed comparison over the inputs 8 and 64: per input the
// ticks (NaN: no record, as an unresolved input leaves it) and, where not
// negative, the instructions.
struct Row {
  int64_t target;
  float ticks[2];
  float error;
  float instructions[2] = {-1.0f, -1.0f};
};

VariantComparison Build(int64_t dispatched, const std::vector<Row>& rows) {
  VariantComparison c;
  c.inputs = {8, 64};
  c.dispatched = dispatched;
  for (const Row& row : rows) {
    VariantFigures v;
    v.target = row.target;
    for (size_t i = 0; i < 2; ++i) {
      if (isnan(row.ticks[i])) continue;
      v.results.push_back(
          Record(c.inputs[i], row.ticks[i], row.error, row.instructions[i]));
    }
    c.variants.push_back(v);
  }
  return c;
}

// Each verdict rule on a comparison of its own: the fastest only where every
// variant was measured, ties named as ties, the dispatched variant's
// verdict per input, and variants that measured alike. What follows the
// table in the text, the verdicts, and the JSON (for the checker).
TEST(VariantComparisonResult, VerdictRules) {
  const float none = NAN;
  using V = DispatchVerdict;
  struct Case {
    const char* name;
    int64_t dispatched;
    std::vector<Row> rows;
    bool emulated;
    std::vector<std::vector<size_t>> fastest;  // FastestWithinError per input
    std::vector<V> verdicts;
    bool alike;
    const char* lines;  // the text after the table
  } cases[] = {
      {"complete",
       kTargetAdvSimd,
       {{kTargetAdvSimd, {10, 20}, kTiny}, {kTargetFallback, {40, 80}, kTiny}},
       false,
       {{0}, {0}},
       {V::kFastest, V::kFastest},
       false,
       "fastest: AdvSimd at 8, 64\n"
       "dispatched: AdvSimd, the fastest at every input within the error\n"},
      // 10.25 - 10 is less than 3 (10 + 10.25) / 128: tied, whichever is the
      // fewer ticks; the dispatched variant is then the fastest too.
      {"ties",
       kTargetAdvSimd,
       {{kTargetAdvSimd, {10.25f, 20}, kSmall},
        {kTargetFallback, {10, 40}, kSmall}},
       false,
       {{0, 1}, {0}},
       {V::kFastest, V::kFastest},
       false,
       "fastest: AdvSimd = Fallback at 8; AdvSimd at 64\n"
       "dispatched: AdvSimd, the fastest at every input within the error\n"},
      // AdvSimdAes, the dispatched variant, unresolved at 64: the fastest
      // there only among those measured, and its verdict there not known.
      {"unresolved_cell",
       kTargetAdvSimdAes,
       {{kTargetAdvSimdAes, {10, none}, kTiny},
        {kTargetAdvSimd, {12, 8}, kTiny},
        {kTargetFallback, {40, 80}, kTiny}},
       false,
       {{0}, {1}},
       {V::kFastest, V::kNotMeasured},
       false,
       "fastest: AdvSimdAes at 8\n"
       "fastest measured: AdvSimd at 64; not measured: AdvSimdAes (64)\n"
       "dispatched: AdvSimdAes, the fastest within the error at 8; not "
       "measured at 64\n"},
      // Another variant unmeasured at 8: the dispatched one is the fastest
      // measured there, which proves nothing; at 64 it is beaten, which a
      // partial set may prove.
      {"partial_set",
       kTargetAdvSimdDotBf16,
       {{kTargetAdvSimdDotBf16, {10, 20}, kTiny},
        {kTargetAdvSimdAes, {none, 30}, kTiny},
        {kTargetFallback, {40, 10}, kTiny}},
       false,
       {{0}, {2}},
       {V::kUnknown, V::kBeaten},
       false,
       "fastest: Fallback at 64\n"
       "fastest measured: AdvSimdDotBf16 at 8; not measured: AdvSimdAes (8)\n"
       "dispatched: AdvSimdDotBf16, not the fastest at 64 (Fallback 2.00x as "
       "fast); unknown at 8 (not every variant measured)\n"},
      // Measured alike: the same instructions at every input, as when func
      // calls one variant directly (the ticks differ by noise).
      {"alike_instructions",
       kTargetAdvSimd,
       {{kTargetAdvSimd, {10, 20}, kSmall, {100, 200}},
        {kTargetFallback, {10.25f, 19.75f}, kSmall, {100.25f, 200}}},
       true,
       {{0, 1}, {0, 1}},
       {V::kFastest, V::kFastest},
       true,
       "fastest: AdvSimd = Fallback at 8, 64\n"
       "dispatched: AdvSimd, the fastest at every input within the error\n"
       "every variant measured the same: does func call them through the "
       "table (Table::Call)?\n"
       "measured under user-mode emulation, which runs every processor model "
       "at the host's pace: the figures are the emulator's\n"},
      // Uncounted, the ticks alike (an exact clock).
      {"alike_ticks",
       kTargetAdvSimd,
       {{kTargetAdvSimd, {10, 20}, 0}, {kTargetFallback, {10, 20}, 0}},
       false,
       {{0, 1}, {0, 1}},
       {V::kFastest, V::kFastest},
       true,
       "fastest: AdvSimd = Fallback at 8, 64\n"
       "dispatched: AdvSimd, the fastest at every input within the error\n"
       "every variant measured the same: does func call them through the "
       "table (Table::Call)?\n"},
      // Instructions that differ at one input: not alike.
      {"distinct_instructions",
       kTargetAdvSimd,
       {{kTargetAdvSimd, {10, 20}, 0, {100, 200}},
        {kTargetFallback, {10, 20}, 0, {100, 230}}},
       false,
       {{0, 1}, {0, 1}},
       {V::kFastest, V::kFastest},
       false,
       "fastest: AdvSimd = Fallback at 8, 64\n"
       "dispatched: AdvSimd, the fastest at every input within the error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VariantComparison comparison = Build(c.dispatched, c.rows);
    comparison.emulated = c.emulated;
    ShowJson(c.name, comparison);
    for (size_t column = 0; column < 2; ++column) {
      EXPECT_EQ(comparison.FastestWithinError(column), c.fastest[column]);
      EXPECT_EQ(comparison.Verdict(column), c.verdicts[column]);
    }
    EXPECT_EQ(comparison.VariantsAlike(), c.alike);
    const std::string text = comparison.Text();
    const size_t after = text.find("\nfastest");
    ASSERT_NE(after, std::string::npos) << text;
    EXPECT_EQ(text.substr(after + 1), c.lines);
  }
}

// Whether another variant beats the dispatched one: by more than three times
// the sum of both figures' standard errors, and never on an error that is
// not a number.
TEST(VariantComparisonResult, FasterOnlyBeyondTheError) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float dispatched_ticks, dispatched_error, other_ticks, other_error;
    bool beaten;
  } cases[] = {
      {10.0f, 0.0f, 9.0f, 0.0f, true},
      {10.0f, 0.0f, 10.0f, 0.0f, false},     // a tie
      {10.0f, 0.015f, 9.0f, 0.015f, true},   // 1 > 3 (0.15 + 0.135)
      {10.0f, 0.015f, 9.0f, 0.025f, false},  // 1 < 3 (0.15 + 0.225)
      {10.0f, 0.05f, 9.0f, 0.05f, false},    // one error apart: not enough
      {10.0f, inf, 1.0f, 0.0f, false},
      {10.0f, 0.0f, 0.0f, inf, false},  // 0 ticks times infinity
      {10.0f, 0.0f, 0.0f, 0.0f, true},
  };
  for (const Case& c : cases) {
    VariantComparison comparison;
    comparison.inputs = {8};
    comparison.dispatched = kTargetAdvSimd;
    comparison.variants = {
        {kTargetAdvSimd, {Record(8, c.dispatched_ticks, c.dispatched_error)}},
        {kTargetFallback, {Record(8, c.other_ticks, c.other_error)}}};
    SCOPED_TRACE(testing::Message()
                 << c.dispatched_ticks << " " << c.dispatched_error << " vs "
                 << c.other_ticks << " " << c.other_error);
    EXPECT_EQ(comparison.Beats(1, 0, 0), c.beaten);
    EXPECT_EQ(comparison.FasterThanDispatched(0),
              c.beaten ? 1 : VariantComparison::kNone);
    EXPECT_EQ(comparison.Verdict(0),
              c.beaten ? DispatchVerdict::kBeaten : DispatchVerdict::kFastest);
    const std::string text = comparison.Text();
    EXPECT_EQ(text.find("not the fastest at 8 (Fallback ") != std::string::npos,
              c.beaten)
        << text;
    EXPECT_EQ(comparison.Json().find("\"input\": 8") != std::string::npos,
              c.beaten);
  }
}

TEST(VariantComparisonResult, NothingMeasured) {
  VariantComparison c;
  c.inputs = {1, 2};
  c.dispatched = kTargetAdvSimd;
  c.variants = {{kTargetAdvSimd, {}}, {kTargetFallback, {}}};
  ShowJson("nothing_measured", c);
  EXPECT_EQ(c.Fastest(0), VariantComparison::kNone);
  EXPECT_EQ(c.FasterThanDispatched(1), VariantComparison::kNone);
  EXPECT_EQ(c.Verdict(1), DispatchVerdict::kNotMeasured);
  EXPECT_EQ(c.Text(),
            "ticks per call and speed against Fallback, by input; * "
            "dispatched\n"
            "| variant    | error |      1 |      2 |\n"
            "|------------|-------|--------|--------|\n"
            "| * AdvSimd  |     - | failed | failed |\n"
            "|   Fallback |     - | failed | failed |\n"
            "fastest: none measured\n"
            "dispatched: AdvSimd, not measured\n");
  const std::string json = c.Json();
  EXPECT_NE(json.find("\"ticks_per_second\": null,"), std::string::npos);
  EXPECT_NE(json.find("\"not_measured\": [[\"AdvSimd\", \"Fallback\"], "
                      "[\"AdvSimd\", \"Fallback\"]],\n  \"fastest\": [null, "
                      "null],\n  \"fastest_measured\": [null, null],\n  "
                      "\"dispatched_fastest\": [null, null],\n  "
                      "\"not_fastest\": []\n}"),
            std::string::npos)
      << json;
}

// Numbers in the C locale's form whatever the locale: in ps_AF.UTF-8 the
// decimal point is U+066B, two bytes (the test's environment sets LOCPATH
// to where the build generated that locale).
TEST(VariantComparisonResult, TwoByteDecimalPoint) {
  const std::string text = Known().Text();
  const std::string json = Known().Json();
  const std::string saved = setlocale(LC_NUMERIC, nullptr);
  ASSERT_NE(setlocale(LC_NUMERIC, "ps_AF.UTF-8"), nullptr)
      << "the locale ps_AF.UTF-8 is missing: run through ctest, which "
         "generates it and sets LOCPATH";
  char two[16];
  snprintf(two, sizeof two, "%.1f", 2.5);
  EXPECT_STREQ(two,
               "2\xd9\xab"
               "5");  // what the locale writes itself
  EXPECT_EQ(Known().Text(), text);
  EXPECT_EQ(Known().Json(), json);
  setlocale(LC_NUMERIC, saved.c_str());
}

// ---------------------------------------------------------------------------
// A row keeps every record it measured: MeasureKeepingRecords through a
// stand-in for MeasureShortCounts that fails at the inputs it is told to,
// as MeasureShortCounts fails (records of the smaller inputs written, 0
// returned), and records each call's inputs.

std::vector<size_t> failing;                  // where a call fails
bool fail_before_any = false;                 // fails before any record
std::vector<std::vector<size_t>> calls_made;  // each call's inputs

size_t ScriptedMeasure(BenchFunc, const uint8_t*, const size_t* inputs,
                       size_t num_inputs, CountedResult* results,
                       const Params& params) {
  calls_made.emplace_back(inputs, inputs + num_inputs);
  if (params.max_skip == 0 || fail_before_any) return 0;
  const std::vector<size_t> distinct =
      internal::DistinctInputs(inputs, num_inputs);
  for (size_t i = 0; i < distinct.size(); ++i) {
    if (std::count(failing.begin(), failing.end(), distinct[i]) != 0) return 0;
    results[i] = Record(distinct[i], 10.0f * static_cast<float>(i + 1), kTiny);
  }
  return distinct.size();
}

TEST(MeasureKeepingRecords, AFailedInputLosesItsCellAlone) {
  struct Case {
    const char* name;
    std::vector<size_t> failing;
    bool fail_before_any;
    size_t max_skip;
    std::vector<std::vector<size_t>> calls;
    std::vector<size_t> kept, lost;
  } cases[] = {
      {"none fails", {}, false, 1000, {{8, 1, 64, 8}}, {1, 8, 64}, {}},
      // The inputs after the failed one, again in their own stream.
      {"the middle one", {8}, false, 1000, {{8, 1, 64, 8}, {64}}, {1, 64}, {8}},
      // The smallest fails before any record: measured without it.
      {"the first one",
       {1},
       false,
       1000,
       {{8, 1, 64, 8}, {8, 64, 8}},
       {8, 64},
       {1}},
      {"two in a row",
       {8, 64},
       false,
       1000,
       {{8, 1, 64, 8}, {64}},
       {1},
       {8, 64}},
      // Twice before any record: the row ends.
      {"nothing twice",
       {},
       true,
       1000,
       {{8, 1, 64, 8}, {8, 64, 8}},
       {},
       {1, 8, 64}},
      // Settings that measure nothing: one call.
      {"max_skip 0", {}, false, 0, {{8, 1, 64, 8}}, {}, {1, 8, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failing = c.failing;
    fail_before_any = c.fail_before_any;
    calls_made.clear();
    Params params;
    params.max_skip = c.max_skip;
    const size_t inputs[] = {8, 1, 64, 8};
    std::vector<size_t> lost;
    const std::vector<CountedResult> kept = internal::MeasureKeepingRecords(
        &ScriptedMeasure, nullptr, nullptr, inputs, 4, params, &lost);
    std::vector<size_t> kept_inputs;
    for (const CountedResult& r : kept) {
      kept_inputs.push_back(r.ticks.input_value);
      EXPECT_FALSE(isnan(r.ticks.ticks_per_call));
    }
    EXPECT_EQ(calls_made, c.calls);
    EXPECT_EQ(kept_inputs, c.kept);
    EXPECT_EQ(lost, c.lost);
  }
}

// ---------------------------------------------------------------------------
// Measured: plain functions registered under targets, so every variant runs
// on any processor; each answers its cost in adds and, through `ran`, which
// variant the measured function reached.

int64_t ran = 0;            // the target of the last variant called
std::vector<int64_t> runs;  // the targets called, each run once

template <int64_t kTarget, size_t kAddsPerInput>
size_t Adds(size_t n) {
  if (ran != kTarget) {
    ran = kTarget;
    runs.push_back(kTarget);
  }
  return zem_test::JumpAdds(nullptr, kAddsPerInput * n);
}

using AddsTable = DispatchTable<
    size_t(size_t),
    Variant<kTargetAdvSimdDotBf16, &Adds<kTargetAdvSimdDotBf16, 1>>,
    Variant<kTargetAdvSimd, &Adds<kTargetAdvSimd, 2>>,
    Variant<kTargetFallback, &Adds<kTargetFallback, 8>>>;

size_t CallAdds(const void*, size_t n) { return AddsTable::Call(n); }

// Leaves the process as it found it: detection on, nothing disabled.
class MeasureVariantsTest : public testing::Test {
 protected:
  void SetUp() override {
    ran = 0;
    runs.clear();
  }
  void TearDown() override {
    SetSupportedTargetsForTest(0);
    DisableTargets(0);
  }

  // MeasureVariants of CallAdds, retried until every variant is measured at
  // every input. A host too busy for that leaves the last attempt, whose
  // unmeasured cells said why: the tests check what it measured.
  static VariantComparison MeasureAll(const std::vector<size_t>& inputs) {
    VariantComparison c;
    zem_test::RetryMeasurement([&] {
      runs.clear();
      ran = 0;
      c = MeasureVariants<AddsTable>(&CallAdds, nullptr, inputs.data(),
                                     inputs.size(), Params());
      for (size_t column = 0; column < c.inputs.size(); ++column) {
        if (c.Complete(column)) continue;
        // Said why through the warn handler: shown, then forgotten.
        for (const std::string& w : zem_test::warnings) {
          if (w.rfind("Measurement failed", 0) == 0 ||
              w.rfind("MeasureVariants", 0) == 0) {
            fputs(w.c_str(), stderr);
          }
        }
        ForgetFailures();
        return false;
      }
      return true;
    });
    return c;
  }

  // Forgets the warnings of failed measurements and the rows' own.
  static void ForgetFailures() {
    zem_test::ForgetFailedMeasurements();
    std::vector<std::string>& w = zem_test::warnings;
    w.erase(std::remove_if(w.begin(), w.end(),
                           [](const std::string& s) {
                             return s.rfind("MeasureVariants: ", 0) == 0 &&
                                    s.find(" not measured at ") !=
                                        std::string::npos;
                           }),
            w.end());
  }
};

// The comparison says where it ran: under user-mode emulation, once; where
// no event opens, the ticks alone, and one warning for the whole
// comparison, not one per variant.
TEST_F(MeasureVariantsTest, TicksOnlyWithOneWarning) {
  internal::ResetCountsWarningForTest();
  const zem_test::WarningRecorder recorder;
  SetSupportedTargetsForTest(kTargetAdvSimd | kTargetAdvSimdDotBf16);
  // Long enough calls (256 to 4096 adds) that a busy host rarely spoils
  // the figures of all three variants.
  const VariantComparison c = MeasureAll({512, 256, 512, 384});
  EXPECT_EQ(c.inputs, (std::vector<size_t>{256, 384, 512}));
  ASSERT_EQ(c.variants.size(), 3u);
  const std::string text = c.Text();
  const std::string emulated = "measured under user-mode emulation";
#if defined(ZEM_TEST_USER_MODE_EMULATION)
  EXPECT_TRUE(c.emulated);
  EXPECT_EQ(text.find(emulated), text.rfind(emulated)) << text;
  EXPECT_NE(text.find(emulated), std::string::npos) << text;
#else
  EXPECT_FALSE(c.emulated);
  EXPECT_EQ(text.find(emulated), std::string::npos) << text;
#endif
  bool counted = false;
  for (const VariantFigures& v : c.variants) {
    for (size_t i = 0; i < v.results.size(); ++i) {
      EXPECT_NE(std::count(c.inputs.begin(), c.inputs.end(),
                           v.results[i].ticks.input_value),
                0);
      counted |= v.results[i].counts.valid_bits != 0;
    }
  }
  if (counted) return;  // a kernel whose events open: no warning to check
  EXPECT_EQ(text.rfind("ticks per call and speed against Fallback", 0), 0u)
      << text;
  EXPECT_EQ(text.find('['), std::string::npos) << text;
  EXPECT_NE(c.Json().find("\"instructions_per_call\": [null, null, null]"),
            std::string::npos);
  const std::string no_counter =
      "MeasureShortCounts: no performance event opened (errno " +
      std::to_string(ENOSYS) + "); the counts are absent.";
  int counter_warnings = 0;
  for (const std::string& w : zem_test::warnings) {
    if (w == no_counter) {
      ++counter_warnings;
    } else {
      // Only a failed attempt may add others.
      EXPECT_TRUE(w.rfind("Measurement failed", 0) == 0 ||
                  w.rfind("MeasureVariants: ", 0) == 0)
          << w;
    }
  }
  EXPECT_EQ(counter_warnings, 1);
}

// Each row measured its own variant, through the table, best first; the
// rows are the targets dispatch may pick; the dispatched one is the first.
TEST_F(MeasureVariantsTest, EachRowRunsItsVariant) {
  const zem_test::WarningRecorder recorder;
  struct Case {
    int64_t supported, disabled;
    std::vector<int64_t> rows;
  } cases[] = {
      {0x6000000034000000,
       0,
       {kTargetAdvSimdDotBf16, kTargetAdvSimd, kTargetFallback}},
      {0x6000000034000000,
       kTargetAdvSimdDotBf16,
       {kTargetAdvSimd, kTargetFallback}},
      {kTargetScalable, 0, {kTargetFallback}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.supported);
    SetSupportedTargetsForTest(c.supported);
    DisableTargets(c.disabled);
    const VariantComparison comparison = MeasureAll({256, 512});
    std::vector<int64_t> rows;
    for (const VariantFigures& v : comparison.variants) {
      rows.push_back(v.target);
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(runs, c.rows);
    EXPECT_EQ(comparison.dispatched, c.rows[0]);
    EXPECT_EQ(comparison.DispatchedRow(), 0u);
    EXPECT_GT(comparison.ticks_per_second, 0.0);
    // Eight adds per input against two: the fallback is the slowest, where
    // both were measured.
    const size_t last = rows.size() - 1;
    for (size_t column = 0; column < 2 && last > 0; ++column) {
      const CountedResult* fallback = comparison.Record(last, column);
      const CountedResult* best = comparison.Record(0, column);
      if (fallback == nullptr || best == nullptr) continue;
      EXPECT_GT(fallback->ticks.ticks_per_call, best->ticks.ticks_per_call);
    }
  }
}

// The disabled set and the test override are as before the call, and the
// cap is lifted, also when the measured function throws (that variant alone
// goes unmeasured, and a warning names it) and when every measurement
// fails. No input: nothing measured, the rows named, a warning.
TEST_F(MeasureVariantsTest, ConfigurationUnchanged) {
  struct Config {
    int64_t override_targets, disabled;
  } configs[] = {
      {0, 0},
      {0x6000000034000000, kTargetAdvSimdDotBf16},
      {0x6000000034000000, 0},
      {kTargetFallback, 0},
  };
  const auto throw_in_fallback = [](const void*, size_t n) -> size_t {
    if (AddsTable::Target() == kTargetFallback) throw std::runtime_error("x");
    return AddsTable::Call(n);
  };
  const size_t inputs[] = {4, 8};
  Params no_records;
  no_records.copies_per_skip = 0;  // documented: no record
  const auto count = [](const std::string& part) {
    return std::count_if(zem_test::warnings.begin(), zem_test::warnings.end(),
                         [&](const std::string& w) {
                           return w.find(part) != std::string::npos;
                         });
  };
  for (const Config& c : configs) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << c.override_targets << " " << c.disabled);
    SetSupportedTargetsForTest(c.override_targets);
    DisableTargets(c.disabled);
    const int64_t disabled = GetDisabledTargets();
    const int64_t supported = SupportedTargets();
    const int64_t before = AddsTable::Target();
    const auto expect_unchanged = [&] {
      EXPECT_EQ(GetSupportedTargetsForTest(), c.override_targets);
      EXPECT_EQ(GetDisabledTargets(), disabled);
      EXPECT_EQ(CapSupportedTargets(0), 0);
      EXPECT_EQ(SupportedTargets(), supported);
      EXPECT_EQ(GetChosenTarget().Word(), 1);
      EXPECT_EQ(AddsTable::Target(), before);
    };
    {
      // The throwing variant alone has no records for that reason (another
      // may fail to measure on a busy machine, saying so).
      const zem_test::WarningRecorder recorder;
      const VariantComparison thrown = MeasureVariants<AddsTable>(
          throw_in_fallback, nullptr, inputs, 2, Params());
      ASSERT_FALSE(thrown.variants.empty());
      EXPECT_FALSE(thrown.variants.back().Measured());
      EXPECT_EQ(thrown.variants.back().target, kTargetFallback);
      EXPECT_GE(count("an exception was thrown: x"), 1);
      EXPECT_EQ(count("MeasureVariants: Fallback not measured at 4, 8, no "
                      "input"),
                1);
    }
    expect_unchanged();
    {
      const zem_test::WarningRecorder quiet;
      const VariantComparison failed =
          MeasureVariants<AddsTable>(&CallAdds, nullptr, inputs, 2, no_records);
      ASSERT_FALSE(failed.variants.empty());
      for (const VariantFigures& v : failed.variants) {
        EXPECT_FALSE(v.Measured());
      }
      EXPECT_EQ(failed.dispatched, before);
      // One attempt per row: the settings measure nothing.
      EXPECT_EQ(count("copies_per_skip is 0"),
                static_cast<long>(failed.variants.size()));
    }
    expect_unchanged();
  }
  SetSupportedTargetsForTest(0x6000000034000000);
  DisableTargets(kTargetAdvSimd);
  runs.clear();
  const zem_test::WarningRecorder recorder;
  const VariantComparison empty =
      MeasureVariants<AddsTable>(&CallAdds, nullptr, nullptr, 0, Params());
  ShowJson("empty", empty);
  EXPECT_TRUE(empty.inputs.empty());
  ASSERT_EQ(empty.variants.size(), 2u);
  EXPECT_EQ(empty.variants[0].target, kTargetAdvSimdDotBf16);
  EXPECT_EQ(empty.variants[1].target, kTargetFallback);
  EXPECT_FALSE(empty.variants[0].Measured() || empty.variants[1].Measured());
  EXPECT_EQ(zem_test::warnings,
            std::vector<std::string>{"MeasureVariants: no inputs, so nothing "
                                     "is measured"});
  EXPECT_EQ(GetDisabledTargets(), kTargetAdvSimd);
  EXPECT_TRUE(runs.empty());
}

// A row whose dispatch went elsewhere, because the program reconfigured
// while it was measured (here the measured function itself disables the
// row's target), keeps no record, and a warning says why; the program's
// configuration stands.
TEST_F(MeasureVariantsTest, RowOfATargetDisabledMeanwhile) {
  const zem_test::WarningRecorder recorder;
  SetSupportedTargetsForTest(0x6000000034000000);
  const auto disabling = [](const void*, size_t n) -> size_t {
    if (AddsTable::Target() == kTargetAdvSimd) DisableTargets(kTargetAdvSimd);
    return AddsTable::Call(n);
  };
  const size_t inputs[] = {256, 512};
  const VariantComparison c =
      MeasureVariants<AddsTable>(disabling, nullptr, inputs, 2, Params());
  ASSERT_EQ(c.variants.size(), 3u);
  EXPECT_EQ(c.variants[1].target, kTargetAdvSimd);
  EXPECT_FALSE(c.variants[1].Measured());
  EXPECT_NE(std::find(zem_test::warnings.begin(), zem_test::warnings.end(),
                      "MeasureVariants: AdvSimd not measured: the table "
                      "dispatched to Fallback (the configuration changed "
                      "meanwhile)"),
            zem_test::warnings.end());
  EXPECT_EQ(GetDisabledTargets(), kTargetAdvSimd);
  EXPECT_EQ(CapSupportedTargets(0), 0);
}

// ---------------------------------------------------------------------------
// The program disables a target; a comparison caps the others in turn, and
// other threads dispatch meanwhile: the disabled target's variant never
// runs. Each variant counts its calls.

std::atomic<int> calls_of[4];  // AdvSimdDotBf16, AdvSimdAes, AdvSimd, Fallback

template <int kVariant, size_t kAddsPerInput>
size_t Counted(size_t n) {
  calls_of[kVariant].fetch_add(1, std::memory_order_relaxed);
  return zem_test::JumpAdds(nullptr, kAddsPerInput * n);
}

using CountedTable =
    DispatchTable<size_t(size_t),
                  Variant<kTargetAdvSimdDotBf16, &Counted<0, 1>>,
                  Variant<kTargetAdvSimdAes, &Counted<1, 2>>,
                  Variant<kTargetAdvSimd, &Counted<2, 3>>,
                  Variant<kTargetFallback, &Counted<3, 8>>>;

size_t CallCounted(const void*, size_t n) { return CountedTable::Call(n); }

// The library's own answer, beside the table's: both must stay within the
// program's configuration.
std::atomic<int> library_dispatched_disabled{0};
void DispatchBoth() {
  CountedTable::Call(1);
  if (DispatchedTarget() == kTargetAdvSimdDotBf16) {
    library_dispatched_disabled.fetch_add(1, std::memory_order_relaxed);
  }
}

class DisabledTargetTest : public testing::Test {
 protected:
  // Every target up to AdvSimdDotBf16, which the program disables.
  void SetUp() override {
    SetSupportedTargetsForTest(0x6000000034000000);
    DisableTargets(kTargetAdvSimdDotBf16);
    for (std::atomic<int>& c : calls_of) c.store(0);
    library_dispatched_disabled.store(0);
  }
  void TearDown() override {
    internal::reconfiguring_hook_for_test.store(nullptr);
    SetSupportedTargetsForTest(0);
    DisableTargets(0);
  }
  static void ExpectNeverDisabled() {
    EXPECT_EQ(calls_of[0].load(), 0);
    EXPECT_EQ(library_dispatched_disabled.load(), 0);
    EXPECT_GT(calls_of[1].load(), 0);  // the others did run
    EXPECT_GT(calls_of[3].load(), 0);
  }
};

// Through the setters' seam: another thread dispatches at both steps of
// every reconfiguration the comparison and ForEachSupportedVariant make,
// that is in every configuration they pass through, before each setter
// changes anything and while each is in progress.
int hook_calls = 0;
void DispatchOnAnotherThread(internal::ReconfiguringStep) {
  ++hook_calls;
  std::thread(&DispatchBoth).join();
}

TEST_F(DisabledTargetTest, NeverRunsThroughTheSeam) {
  const zem_test::WarningRecorder quiet;  // a busy host's failed figures
  hook_calls = 0;
  internal::reconfiguring_hook_for_test.store(&DispatchOnAnotherThread);
  const size_t inputs[] = {64, 256};
  const VariantComparison c =
      MeasureVariants<CountedTable>(&CallCounted, nullptr, inputs, 2, Params());
  ForEachSupportedVariant<CountedTable>(
      [](int64_t target) { EXPECT_EQ(CountedTable::Target(), target); });
  internal::reconfiguring_hook_for_test.store(nullptr);
  ASSERT_EQ(c.variants.size(), 3u);
  EXPECT_EQ(c.variants[0].target, kTargetAdvSimdAes);
  // Two steps of each reconfiguration: three caps and the lift, twice.
  EXPECT_EQ(hook_calls, 2 * 2 * 4);
  ExpectNeverDisabled();
}

// With threads: two dispatch without pause while this one runs a comparison
// and then many rounds of ForEachSupportedVariant. (In the machine with two
// processors, under ThreadSanitizer, they run in parallel.)
TEST_F(DisabledTargetTest, NeverRunsWhileThreadsDispatchConcurrently) {
  const zem_test::WarningRecorder quiet;
  std::atomic<bool> done{false};
  std::vector<std::thread> dispatchers;
  for (int t = 0; t < 2; ++t) {
    dispatchers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) DispatchBoth();
    });
  }
  Params quick;
  quick.max_batches = 2;
  const size_t inputs[] = {64, 256};
  MeasureVariants<CountedTable>(&CallCounted, nullptr, inputs, 2, quick);
  for (int round = 0; round < 2000; ++round) {
    ForEachSupportedVariant<CountedTable>([](int64_t) {});
  }
  done = true;
  for (std::thread& t : dispatchers) t.join();
  ExpectNeverDisabled();
}

}  // namespace
