// Tune on the exact clock: run in the test virtual machine under -icount
// shift=0 (one instruction per nanosecond, 16 per counter tick, instructions
// counted exactly). A table whose best target's variant costs a known number
// of instructions more at every input is tuned to the faster variant, and
// its call then costs that variant's instructions plus the same constant as
// an untuned call; a table whose best target's variant is the fastest, and
// one whose variants differ by less than their errors, are left as they are.

#include <gtest/gtest.h>
#include <stdio.h>

#include <vector>

#include "tests/support/jump_adds.h"
#include "zem/tuned_dispatch.h"
#include "zem/variant_tuning.h"

namespace {

using namespace zem;  // NOLINT: the target constants

template <size_t kExtra, size_t kTimes>
size_t Adds(size_t n) {
  return zem_test::JumpAdds(nullptr, kTimes * n + kExtra);
}

// AdvSimd pays 64 adds more than the fallback at every input.
using SetupTable =
    DispatchTable<size_t(size_t), Variant<kTargetAdvSimd, &Adds<64, 1>>,
                  Variant<kTargetFallback, &Adds<0, 1>>>;
// AdvSimd is twice as fast (inputs up to 2048).
using FastBestTable =
    DispatchTable<size_t(size_t), Variant<kTargetAdvSimd, &Adds<0, 1>>,
                  Variant<kTargetFallback, &Adds<0, 2>>>;
// Two instructions apart (an add, and the add of 1) in two to four thousand.
using CloseTable =
    DispatchTable<size_t(size_t), Variant<kTargetAdvSimd, &Adds<1, 1>>,
                  Variant<kTargetFallback, &Adds<0, 1>>>;

template <typename Table>
size_t CallTable(const void*, size_t n) {
  return Table::Call(n);
}
template <size_t kExtra>
size_t CallDirect(const void*, size_t n) {
  return Adds<kExtra, 1>(n);
}

// Instructions per call of `func` at each of `inputs`, as MeasureShortCounts
// counts them (exact in this machine).
std::vector<double> Counted(BenchFunc func, const std::vector<size_t>& inputs) {
  std::vector<CountedResult> records(inputs.size());
  const size_t n = MeasureShortCounts(func, nullptr, inputs.data(),
                                      inputs.size(), records.data(), Params());
  std::vector<double> counts;
  for (size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(records[i].counts.IsValid(kCallInstructions));
    counts.push_back(records[i].counts.per_call[kCallInstructions]);
  }
  EXPECT_EQ(counts.size(), inputs.size());
  return counts;
}

TEST(VariantTuningVm, SlowerBestTargetIsTunedAndCallsCostTheSame) {
  const std::vector<size_t> inputs = {16, 256, 1024};
  ASSERT_EQ(SetupTable::Target(), kTargetAdvSimd);
  const std::vector<double> untuned = Counted(&CallTable<SetupTable>, inputs);
  const std::vector<double> advsimd = Counted(&CallDirect<64>, inputs);
  const TuningResult r = Tune<SetupTable>(
      &CallTable<SetupTable>, nullptr, inputs.data(), nullptr, inputs.size());
  r.Print();
  ASSERT_EQ(r.outcome, TuningResult::kChosen);
  EXPECT_EQ(r.chosen, kTargetFallback);
  EXPECT_EQ(SetupTable::Target(), kTargetFallback);
  const std::vector<double> tuned = Counted(&CallTable<SetupTable>, inputs);
  const std::vector<double> fallback = Counted(&CallDirect<0>, inputs);
  for (size_t i = 0; i < inputs.size() && i < tuned.size(); ++i) {
    const double constant = untuned[i] - advsimd[i];
    printf(
        "at %zu: the call over its variant's %.1f instructions: %.1f "
        "untuned, %.1f tuned\n",
        inputs[i], fallback[i], constant, tuned[i] - fallback[i]);
    EXPECT_GT(constant, 0.0);
    EXPECT_EQ(tuned[i] - fallback[i], constant) << inputs[i];
  }
  UndoChoice<SetupTable>();
}

TEST(VariantTuningVm, FastestBestTargetAndCloseVariantsAreLeftAlone) {
  const std::vector<size_t> inputs = {1024, 2000};
  const TuningResult fast =
      Tune<FastBestTable>(&CallTable<FastBestTable>, nullptr, inputs.data(),
                          nullptr, inputs.size());
  fast.Print();
  EXPECT_EQ(fast.outcome, TuningResult::kKept);
  EXPECT_EQ(ChosenVariant<FastBestTable>(), 0);
  EXPECT_EQ(FastBestTable::Target(), kTargetAdvSimd);
  const TuningResult close = Tune<CloseTable>(
      &CallTable<CloseTable>, nullptr, inputs.data(), nullptr, inputs.size());
  close.Print();
  EXPECT_EQ(close.outcome, TuningResult::kKept);
  EXPECT_EQ(ChosenVariant<CloseTable>(), 0);
  // The counts do tell them apart (through the table, an add and the add of
  // 1); the ticks' errors are larger.
  for (size_t column = 0; column < inputs.size(); ++column) {
    const CountedResult* own = close.comparison.Record(0, column);
    const CountedResult* other = close.comparison.Record(1, column);
    ASSERT_TRUE(own != nullptr && other != nullptr);
    EXPECT_EQ(own->counts.per_call[kCallInstructions] -
                  other->counts.per_call[kCallInstructions],
              2.0f);
  }
}

}  // namespace
