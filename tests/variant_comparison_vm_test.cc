// MeasureVariants on the exact clock: run in the test virtual machine under
// -icount shift=0 (one instruction per nanosecond, 16 per counter tick, and
// instructions counted exactly). The table's better target is deliberately
// slower below a size: the comparison must say so for exactly those inputs,
// give each variant the figures it gets measured alone, and leave the target
// configuration as it found it. Measured through a func that calls one
// variant directly, it must say that every variant measured the same. It
// also measures the DotI8 example's table.
// Each comparison's JSON goes to standard output after a line `json NAME`,
// where check_variant_comparison_vm.sh checks it
// (tools/plot_variants.py check).

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "examples/dot_i8.h"
#include "tests/support/jump_adds.h"
#include "tests/support/warnings.h"
#include "zem/variant_comparison.h"

namespace {

using namespace zem;  // NOLINT: the target constants

// Plain functions (no target's instructions) under targets the machine's
// processor supports: AdvSimdAes costs n + 256 adds, AdvSimd 2n, the
// fallback 4n. So AdvSimdAes, which dispatch picks, is slower than AdvSimd
// below n = 256.
constexpr size_t kThreshold = 256;
size_t AesVariant(size_t n) {
  return zem_test::JumpAdds(nullptr, n + kThreshold);
}
size_t AdvSimdVariant(size_t n) { return zem_test::JumpAdds(nullptr, 2 * n); }
size_t FallbackVariant(size_t n) { return zem_test::JumpAdds(nullptr, 4 * n); }

using ThresholdTable =
    DispatchTable<size_t(size_t), Variant<kTargetAdvSimdAes, &AesVariant>,
                  Variant<kTargetAdvSimd, &AdvSimdVariant>,
                  Variant<kTargetFallback, &FallbackVariant>>;

size_t CallTable(const void*, size_t n) { return ThresholdTable::Call(n); }

const std::vector<size_t> kInputs = {16, 64, 192, 320, 1024};

double Instructions(const CountedResult& r) {
  return r.counts.per_call[kCallInstructions];
}

double GuestSecondsOf(const std::function<void()>& work) {
  const double start = zem_test::GuestSeconds();
  work();
  return zem_test::GuestSeconds() - start;
}

TEST(VariantComparisonVm, ReportsTheInputsWhereDispatchIsNotTheFastest) {
  // Calibrates the clock first, so that neither timing below includes it.
  std::vector<CountedResult> records(kInputs.size());
  ASSERT_EQ(MeasureShortCounts(&CallTable, nullptr, kInputs.data(), 1,
                               records.data(), Params()),
            1u);

  // A configuration of the application's own: one target disabled.
  DisableTargets(kTargetScalable2);
  const int64_t disabled = GetDisabledTargets();
  const int64_t override_targets = GetSupportedTargetsForTest();
  const int64_t supported = SupportedTargets();
  ASSERT_NE(supported & kTargetAdvSimdAes, 0) << "needs AES";
  ASSERT_EQ(ThresholdTable::Target(), kTargetAdvSimdAes);

  VariantComparison c;
  const double together = GuestSecondsOf([&] {
    c = MeasureVariants<ThresholdTable>(&CallTable, nullptr, kInputs.data(),
                                        kInputs.size(), Params());
  });
  printf("%szem-test: json threshold\n%s", c.Text().c_str(), c.Json().c_str());

  // The configuration as before.
  EXPECT_EQ(GetDisabledTargets(), disabled);
  EXPECT_EQ(GetSupportedTargetsForTest(), override_targets);
  EXPECT_EQ(SupportedTargets(), supported);
  EXPECT_EQ(ThresholdTable::Target(), kTargetAdvSimdAes);

  // The rows, best first, each its own variant: the instructions of one
  // call differ between rows exactly as the variants' adds do.
  ASSERT_EQ(c.variants.size(), 3u);
  EXPECT_EQ(c.variants[0].target, kTargetAdvSimdAes);
  EXPECT_EQ(c.variants[1].target, kTargetAdvSimd);
  EXPECT_EQ(c.variants[2].target, kTargetFallback);
  EXPECT_EQ(c.dispatched, kTargetAdvSimdAes);
  EXPECT_EQ(c.inputs, kInputs);
  for (const VariantFigures& v : c.variants) {
    ASSERT_EQ(v.results.size(), kInputs.size()) << NameOfTarget(v.target);
    for (const CountedResult& r : v.results) {
      ASSERT_TRUE(r.counts.IsValid(kCallInstructions));
    }
  }
  for (size_t i = 0; i < kInputs.size(); ++i) {
    const double n = static_cast<double>(kInputs[i]);
    SCOPED_TRACE(kInputs[i]);
    const CountedResult& aes = c.variants[0].results[i];
    const CountedResult& advsimd = c.variants[1].results[i];
    const CountedResult& fallback = c.variants[2].results[i];
    EXPECT_NEAR(Instructions(aes) - Instructions(advsimd),
                static_cast<double>(kThreshold) - n, 0.5);
    EXPECT_NEAR(Instructions(fallback) - Instructions(advsimd), 2.0 * n, 0.5);
    // Below the threshold AdvSimd is faster than the dispatched variant, by
    // 4 ticks or more; at and above it, the dispatched variant is fastest.
    const bool below = kInputs[i] < kThreshold;
    EXPECT_EQ(c.Fastest(i), below ? 1u : 0u);
    EXPECT_EQ(c.FasterThanDispatched(i), below ? 1u : VariantComparison::kNone);
    EXPECT_EQ(c.Verdict(i),
              below ? DispatchVerdict::kBeaten : DispatchVerdict::kFastest);
  }
  EXPECT_FALSE(c.emulated);
  EXPECT_FALSE(c.VariantsAlike());
  EXPECT_NE(c.Text().find("dispatched: AdvSimdAes, not the fastest at 16 "
                          "(AdvSimd "),
            std::string::npos);
  EXPECT_NE(c.Text().find("x as fast), 192 (AdvSimd "), std::string::npos);
  EXPECT_EQ(c.Text().find("320 ("), std::string::npos);

  // Each variant measured alone, in the same configuration as in the
  // comparison: the same figures, within a hundredth of a tick per call
  // plus 0.5%, and the same instructions; and, together, the comparison
  // took no longer than those measurements (50% for their differences in
  // sampling).
  double alone = 0.0;
  size_t row = 0;
  ForEachSupportedVariant<ThresholdTable>([&](int64_t target) {
    ASSERT_LT(row, c.variants.size());
    ASSERT_EQ(c.variants[row].target, target);
    size_t measured = 0;
    alone += GuestSecondsOf([&] {
      measured = MeasureShortCounts(&CallTable, nullptr, kInputs.data(),
                                    kInputs.size(), records.data(), Params());
    });
    ASSERT_EQ(measured, kInputs.size());
    for (size_t i = 0; i < measured; ++i) {
      const CountedResult& together_record = c.variants[row].results[i];
      SCOPED_TRACE(testing::Message()
                   << NameOfTarget(target) << " at " << kInputs[i]);
      const double ticks = records[i].ticks.ticks_per_call;
      EXPECT_NEAR(together_record.ticks.ticks_per_call, ticks,
                  0.01 + 0.005 * ticks);
      EXPECT_NEAR(Instructions(together_record), Instructions(records[i]), 0.5);
    }
    ++row;
  });
  EXPECT_EQ(row, 3u);
  printf("guest time: the comparison %.3f s, each variant alone %.3f s\n",
         together, alone);
  EXPECT_LE(together, 1.5 * alone);
  DisableTargets(0);
}

// A func that calls one variant directly rather than through the table:
// every row measures that variant, to the instruction, and the comparison
// says so (and warns).
TEST(VariantComparisonVm, DirectCallIsDetected) {
  const zem_test::WarningRecorder recorder;
  const auto direct = [](const void*, size_t n) -> size_t {
    return AdvSimdVariant(n);
  };
  const size_t sizes[] = {16, 320};
  const VariantComparison c =
      MeasureVariants<ThresholdTable>(direct, nullptr, sizes, 2, Params());
  printf("%szem-test: json direct_call\n%s", c.Text().c_str(),
         c.Json().c_str());
  ASSERT_EQ(c.variants.size(), 3u);
  EXPECT_TRUE(c.VariantsAlike());
  EXPECT_NE(c.Text().find("every variant measured the same"),
            std::string::npos);
  EXPECT_EQ(std::count_if(zem_test::warnings.begin(), zem_test::warnings.end(),
                          [](const std::string& w) {
                            return w.rfind(
                                       "MeasureVariants: every variant "
                                       "measured the same",
                                       0) == 0;
                          }),
            1);
}

// The example's table: its variants, best first, each measured, the
// instructions per call falling with the better targets at 256 elements.
TEST(VariantComparisonVm, DotI8Example) {
  std::vector<int8_t> a(256, 3), b(256, -2);
  struct Arrays {
    const int8_t* a;
    const int8_t* b;
  } const arrays{a.data(), b.data()};
  const auto call = [](const void* arg, size_t n) -> size_t {
    const Arrays& d = *static_cast<const Arrays*>(arg);
    return static_cast<uint32_t>(dot_example::DotI8Table::Call(d.a, d.b, n));
  };
  const size_t sizes[] = {4, 16, 256};
  const VariantComparison c = MeasureVariants<dot_example::DotI8Table>(
      call, reinterpret_cast<const uint8_t*>(&arrays), sizes, 3, Params());
  printf("%szem-test: json dot_i8\n%s", c.Text().c_str(), c.Json().c_str());
  ASSERT_EQ(c.variants.size(), 4u);
  EXPECT_EQ(c.dispatched, kTargetScalable);
  for (size_t row = 0; row < 4; ++row) {
    ASSERT_TRUE(c.variants[row].Measured());
    if (row > 0) {
      EXPECT_LT(Instructions(c.variants[row - 1].results[2]),
                Instructions(c.variants[row].results[2]));
    }
  }
}

}  // namespace
