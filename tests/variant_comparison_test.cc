// MeasureVariants and its result (zem/variant_comparison.h): the table and
// the JSON of a known comparison, which variant beats the dispatched one by
// more than the error, and, measured under user-mode emulation (no counter
// opens; the clock follows the host, so measurements are retried), the rows,
// the variant each row ran, the one warning, and the configuration restored
// after a throw and after failed measurements.

#include "zem/variant_comparison.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/jump_adds.h"
#include "tests/support/retry.h"
#include "tests/support/warnings.h"
#include "zem/internal/measure_short.h"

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

// At 16 AdvSimd beats the dispatched Scalable by far more than the error; at
// 256 it is faster by less than the error; at 4096 Scalable is the fastest.
// One variant has no record, another one record.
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

TEST(VariantComparisonResult, TableOfAKnownComparison) {
  EXPECT_EQ(Known().Text(), &R"(
ticks [instructions] per call and speed against Fallback, by input; * dispatched
| variant          | error |                  16 |                  256 |                   4096 |
|------------------|-------|---------------------|----------------------|------------------------|
| * Scalable       | 1.56% | 10.00 [160.0] 4.00x | 20.00 [320.0] 32.00x | 100.0 [1600.0] 102.40x |
|   AdvSimdDotBf16 |     - |              failed |               failed |                 failed |
|   AdvSimdAes     | 0.78% |              failed |         30.00 21.33x |                 failed |
|   AdvSimd        | 0.78% | 5.000 [80.00] 8.00x | 19.75 [316.0] 32.41x |  400.0 [6400.0] 25.60x |
|   Fallback       | 0.10% |         40.00 1.00x |          640.0 1.00x |          10240.0 1.00x |
fastest: AdvSimd at 16, 256; Scalable at 4096
dispatched: Scalable, not the fastest at 16 (AdvSimd 2.00x as fast)
)"[1]);
}

TEST(VariantComparisonResult, JsonOfAKnownComparison) {
  EXPECT_EQ(
      Known().Json(),
      "{\n"
      "  \"inputs\": [16, 256, 4096],\n"
      "  \"dispatched\": \"Scalable\",\n"
      "  \"ticks_per_second\": 62500000,\n"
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
      "  \"fastest\": [\"AdvSimd\", \"AdvSimd\", \"Scalable\"],\n"
      "  \"not_fastest\": [\n"
      "    {\"input\": 16, \"faster\": \"AdvSimd\", \"ratio\": 2}\n"
      "  ]\n"
      "}\n");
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
    EXPECT_EQ(comparison.FasterThanDispatched(0),
              c.beaten ? 1 : VariantComparison::kNone);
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
  EXPECT_EQ(c.Fastest(0), VariantComparison::kNone);
  EXPECT_EQ(c.FasterThanDispatched(1), VariantComparison::kNone);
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
  EXPECT_NE(json.find("\"fastest\": [null, null],\n  \"not_fastest\": []\n}"),
            std::string::npos)
      << json;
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

  // MeasureVariants of CallAdds, retried until every variant is measured.
  // A host too busy for that leaves the last attempt, whose unmeasured
  // variants said why: the tests check what it measured.
  static VariantComparison MeasureAll(const std::vector<size_t>& inputs) {
    VariantComparison c;
    zem_test::RetryMeasurement([&] {
      runs.clear();
      ran = 0;
      c = MeasureVariants<AddsTable>(&CallAdds, nullptr, inputs.data(),
                                     inputs.size(), Params());
      for (const VariantFigures& v : c.variants) {
        if (v.Measured()) continue;
        // Said why through the warn handler: shown, then forgotten.
        for (const std::string& w : zem_test::warnings) {
          if (w.rfind("Measurement failed", 0) == 0) fputs(w.c_str(), stderr);
        }
        zem_test::ForgetFailedMeasurements();
        return false;
      }
      return true;
    });
    return c;
  }
};

#if defined(ZEM_TEST_USER_MODE_EMULATION)
// Under user-mode emulation, where no event opens: the ticks alone, and one
// warning for the whole comparison, not one per variant.
TEST_F(MeasureVariantsTest, TicksOnlyWithOneWarning) {
  internal::ResetCountsWarningForTest();
  const zem_test::WarningRecorder recorder;
  SetSupportedTargetsForTest(kTargetAdvSimd | kTargetAdvSimdDotBf16);
  // Long enough calls (256 to 4096 adds) that a busy host rarely spoils
  // the figures of all three variants.
  const VariantComparison c = MeasureAll({512, 256, 512, 384});
  EXPECT_EQ(c.inputs, (std::vector<size_t>{256, 384, 512}));
  ASSERT_EQ(c.variants.size(), 3u);
  for (const VariantFigures& v : c.variants) {
    if (!v.Measured()) continue;  // a busy host's failure, which warned
    ASSERT_EQ(v.results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(v.results[i].ticks.input_value, c.inputs[i]);
      EXPECT_EQ(v.results[i].counts.valid_bits, 0u);
    }
  }
  const std::string text = c.Text();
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
      EXPECT_EQ(w.rfind("Measurement failed", 0), 0u) << w;
    }
  }
  EXPECT_EQ(counter_warnings, 1);
}
#endif

// Each row measured its own variant, through the table, best first; the
// rows are the targets dispatch may pick; the dispatched one is the first.
TEST_F(MeasureVariantsTest, EachRowRunsItsVariant) {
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

// The disabled set and the test override are as before the call, also when
// the measured function throws (that variant alone goes unmeasured) and when
// every measurement fails.
TEST_F(MeasureVariantsTest, ConfigurationRestored) {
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
  for (const Config& c : configs) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << c.override_targets << " " << c.disabled);
    SetSupportedTargetsForTest(c.override_targets);
    DisableTargets(c.disabled);
    const int64_t disabled = GetDisabledTargets();
    const int64_t supported = SupportedTargets();
    const int64_t before = AddsTable::Target();
    const auto expect_restored = [&] {
      EXPECT_EQ(GetSupportedTargetsForTest(), c.override_targets);
      EXPECT_EQ(GetDisabledTargets(), disabled);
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
      EXPECT_EQ(
          std::count_if(zem_test::warnings.begin(), zem_test::warnings.end(),
                        [](const std::string& w) {
                          return w.find("an exception was thrown: x") !=
                                 std::string::npos;
                        }),
          1);
    }
    expect_restored();
    {
      const zem_test::WarningRecorder quiet;
      const VariantComparison failed =
          MeasureVariants<AddsTable>(&CallAdds, nullptr, inputs, 2, no_records);
      ASSERT_FALSE(failed.variants.empty());
      for (const VariantFigures& v : failed.variants) {
        EXPECT_FALSE(v.Measured());
      }
      EXPECT_EQ(failed.dispatched, before);
    }
    expect_restored();
  }
  // No input: nothing measured, nothing reconfigured.
  DisableTargets(kTargetAdvSimd);
  const VariantComparison empty =
      MeasureVariants<AddsTable>(&CallAdds, nullptr, nullptr, 0, Params());
  EXPECT_TRUE(empty.variants.empty());
  EXPECT_TRUE(empty.inputs.empty());
  EXPECT_EQ(GetDisabledTargets(), kTargetAdvSimd);
}

}  // namespace
