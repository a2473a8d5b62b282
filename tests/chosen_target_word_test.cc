// The chosen-target word as code built against its published layout sees it:
// one atomic 64-bit word at the start of the object GetChosenTarget()
// returns, 1 while not initialised, else ((T >> 14) & 0xFFFE) | 0x10000 for
// the supported set T, and nothing else at any time. Such code compares the
// word with 1 and with masks it computes itself. Runs on each emulated
// processor: usage chosen_target_word_test [SUPPORTED] (hex, the processor's
// supported set).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <type_traits>

#include "zem/dispatch.h"
#include "zem/dispatch_queries.h"
#include "zem/target_detect.h"

namespace {

using namespace zem;  // NOLINT: the target constants

static_assert(sizeof(ChosenTargetMask) == sizeof(std::atomic<int64_t>));
static_assert(std::is_standard_layout_v<ChosenTargetMask>);

int64_t Word() {
  return reinterpret_cast<const std::atomic<int64_t>&>(GetChosenTarget())
      .load(std::memory_order_acquire);
}

int64_t load_time_word = 0;
int64_t hardware_supported = 0;

template <int64_t kTarget>
int64_t Answer() {
  return kTarget;
}
using AppTable =
    DispatchTable<int64_t(), Variant<kTargetFallback, &Answer<kTargetFallback>>,
                  Variant<kTargetAdvSimd, &Answer<kTargetAdvSimd>>,
                  Variant<kTargetScalable, &Answer<kTargetScalable>>>;

// The first dispatch after a reconfiguration, through one of the library's
// queries or through an application table.
using Dispatch = void (*)();
const Dispatch kDispatches[] = {
    [] { DispatchedTarget(); },
    [] { HaveFloat16(); },
    [] { AppTable::Call(); },
    [] { AppTable::Target(); },
};

TEST(ChosenTargetWord, HoldsOnlyItsPublishedValues) {
  EXPECT_EQ(load_time_word, 1);
  struct Case {
    int64_t override_set;  // 0: the processor's own set
    int64_t disabled;
    int64_t word;  // after the first dispatch
  } cases[] = {
      {0x6000000034000000, 0, 0x1D000},
      {0x6000000030000000, 0, 0x1C000},
      {0x6000000031840000, 0, 0x1C610},
      {0x6000000035880000, 0, 0x1D620},
      {0x80000, 0, 0x10020},
      {0x2000000000000000, 0, 0x10000},
      {0x6000000034000000, kTargetAdvSimdDotBf16, 0x1C000},
      {0x6000000034000000, -1, 0x18000},  // nothing left: kTargetAdvSimd
      {0x80000, 0x80000, 0x18000},
      {0, 0, 0},  // 0: from the processor's set
      {0, kTargetAdvSimdAes | kTargetAdvSimdDotBf16, 0},
      {0, -1, 0x18000},
  };
  size_t round = 0;
  for (const Case& c : cases) {
    // Each setter invalidates, whatever the word held before.
    SetSupportedTargetsForTest(c.override_set);
    EXPECT_EQ(Word(), 1) << std::hex << c.override_set;
    DisableTargets(c.disabled);
    EXPECT_EQ(Word(), 1) << std::hex << c.override_set;
    int64_t want = c.word;
    if (want == 0) {
      const int64_t supported = hardware_supported & ~c.disabled;
      want = ((supported >> 14) & 0xFFFE) | 0x10000;
    }
    kDispatches[round++ % std::size(kDispatches)]();
    EXPECT_EQ(Word(), want)
        << std::hex << c.override_set << " " << c.disabled << ": 0x" << Word();
    // Later dispatches leave it as it is; a setter makes it 1 again.
    for (Dispatch dispatch : kDispatches) dispatch();
    EXPECT_EQ(Word(), want) << std::hex << c.override_set;
    DisableTargets(c.disabled);
    EXPECT_EQ(Word(), 1) << std::hex << c.override_set;
    AppTable::Call();
    EXPECT_EQ(Word(), want) << std::hex << c.override_set;
  }
  SetSupportedTargetsForTest(0);
  DisableTargets(0);
}

// The specified store and invalidation, made by code outside the library, are
// plain stores of exactly those values, and the library's dispatch follows
// them.
TEST(ChosenTargetWord, OutsideStoresAreFollowed) {
  SetSupportedTargetsForTest(0x6000000034000000);
  EXPECT_EQ(DispatchedTarget(), kTargetAdvSimdDotBf16);
  GetChosenTarget().StoreFromTargets(kTargetAdvSimd);
  EXPECT_EQ(Word(), 0x18000);
  EXPECT_EQ(DispatchedTarget(), kTargetAdvSimd);
  GetChosenTarget().Invalidate();
  EXPECT_EQ(Word(), 1);
  EXPECT_EQ(DispatchedTarget(), kTargetAdvSimdDotBf16);
  EXPECT_EQ(Word(), 0x1D000);
  SetSupportedTargetsForTest(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything could have dispatched.
  load_time_word = Word();
  testing::InitGoogleTest(&argc, argv);
  hardware_supported =
      argc == 2 ? static_cast<int64_t>(strtoull(argv[1], nullptr, 16))
                : SupportedTargets();
  return RUN_ALL_TESTS();
}
