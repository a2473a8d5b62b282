// Detection and dispatch on the processor this runs on. Given the supported
// set and the dispatched target expected for an emulated processor model (as
// its AT_HWCAP/AT_HWCAP2 and vector length give them), checks the library's
// answers against them. Usage: cpu_model_test [SUPPORTED DISPATCHED] (hex);
// without them only the consistency checks run. Also the chosen-target word
// there, as code built outside the library reads it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <type_traits>

#include "zem/dispatch.h"
#include "zem/dispatch_queries.h"
#include "zem/target_detect.h"

namespace {

int64_t expected_supported = 0;
int64_t expected_dispatched = 0;
int64_t load_time_word = 0;

TEST(CpuModel, SupportedTargets) {
  if (expected_supported == 0) GTEST_SKIP() << "no model expectations given";
  EXPECT_EQ(zem::SupportedTargets(), expected_supported)
      << std::hex << "reported 0x" << zem::SupportedTargets() << ", expected 0x"
      << expected_supported;
}

// What the processor can run, whatever the configuration says.
TEST(CpuModel, DetectedTargetsIgnoreConfiguration) {
  if (expected_supported == 0) GTEST_SKIP() << "no model expectations given";
  EXPECT_EQ(zem::DetectedTargets(), expected_supported);
  const int64_t disabled = zem::GetDisabledTargets();
  zem::DisableTargets(expected_supported & ~zem::kTargetFallback);
  zem::SetSupportedTargetsForTest(zem::kTargetFallback);
  EXPECT_EQ(zem::DetectedTargets(), expected_supported);
  zem::SetSupportedTargetsForTest(0);
  zem::DisableTargets(disabled);
}

TEST(CpuModel, DispatchedTargetAndAnswers) {
  const int64_t dispatched = zem::DispatchedTarget();
  if (expected_dispatched != 0) {
    EXPECT_EQ(dispatched, expected_dispatched) << std::hex << dispatched;
  }
  // The dispatched target is the best supported target that has a variant.
  const int64_t with_variants =
      zem::kTargetScalable2Bytes16 | zem::kTargetAdvSimdDotBf16 |
      zem::kTargetAdvSimdAes | zem::kTargetAdvSimd | zem::kTargetFallback;
  const int64_t candidates = zem::SupportedTargets() & with_variants;
  EXPECT_EQ(dispatched, candidates & -candidates);
  EXPECT_EQ(zem::VectorBytes(), 16u);
  EXPECT_TRUE(zem::HaveInteger64());
  EXPECT_TRUE(zem::HaveFloat64());
  EXPECT_EQ(zem::HaveFloat16(), dispatched == zem::kTargetScalable2Bytes16 ||
                                    dispatched == zem::kTargetAdvSimdDotBf16);
}

TEST(CpuModel, DisablingTheChosenTargetFallsBack) {
  const int64_t dispatched = zem::DispatchedTarget();
  zem::DisableTargets(dispatched);
  const int64_t next = zem::DispatchedTarget();
  EXPECT_NE(next, dispatched);
  EXPECT_GT(next, dispatched);  // a lesser target: a higher bit
  zem::DisableTargets(0);
  EXPECT_EQ(zem::DispatchedTarget(), dispatched);
}

// The chosen-target word as code built against its published layout sees it:
// one atomic 64-bit word at the start of the object GetChosenTarget()
// returns, 1 while not initialised, else ((T >> 14) & 0xFFFE) | 0x10000 for
// the supported set T, and nothing else at any time. Such code compares the
// word with 1 and with masks it computes itself.
static_assert(sizeof(zem::ChosenTargetMask) == sizeof(std::atomic<int64_t>));
static_assert(std::is_standard_layout_v<zem::ChosenTargetMask>);

int64_t Word() {
  return reinterpret_cast<const std::atomic<int64_t>&>(zem::GetChosenTarget())
      .load(std::memory_order_acquire);
}

template <int64_t kTarget>
int64_t Answer() {
  return kTarget;
}
using AppTable = zem::DispatchTable<
    int64_t(),
    zem::Variant<zem::kTargetFallback, &Answer<zem::kTargetFallback>>,
    zem::Variant<zem::kTargetAdvSimd, &Answer<zem::kTargetAdvSimd>>,
    zem::Variant<zem::kTargetScalable, &Answer<zem::kTargetScalable>>>;

// The first dispatch after a reconfiguration, through one of the library's
// queries or through an application table.
using Dispatch = void (*)();
const Dispatch kDispatches[] = {
    [] { zem::DispatchedTarget(); },
    [] { zem::HaveFloat16(); },
    [] { AppTable::Call(); },
    [] { AppTable::Target(); },
};

TEST(ChosenTargetWord, HoldsOnlyItsPublishedValues) {
  EXPECT_EQ(load_time_word, 1);
  const int64_t hardware =
      expected_supported != 0 ? expected_supported : zem::SupportedTargets();
  constexpr int64_t kDot = zem::kTargetAdvSimdDotBf16;
  constexpr int64_t kAes = zem::kTargetAdvSimdAes;
  struct Case {
    int64_t override_set;  // 0: the processor's own set
    int64_t disabled;
    int64_t word;  // after the first dispatch; 0: from the processor's set
  } cases[] = {
      {0x6000000034000000, 0, 0x1D000},
      {0x6000000030000000, 0, 0x1C000},
      {0x6000000031840000, 0, 0x1C610},
      {0x6000000035880000, 0, 0x1D620},
      {0x80000, 0, 0x10020},
      {0x2000000000000000, 0, 0x10000},
      {0x6000000034000000, kDot, 0x1C000},
      {0x6000000034000000, -1, 0x18000},  // nothing left: kTargetAdvSimd
      {0x80000, 0x80000, 0x18000},
      {0, 0, 0},
      {0, kAes | kDot, 0},
      {0, -1, 0x18000},
  };
  size_t round = 0;
  for (const Case& c : cases) {
    // Each setter invalidates, whatever the word held before.
    zem::SetSupportedTargetsForTest(c.override_set);
    EXPECT_EQ(Word(), 1) << std::hex << c.override_set;
    zem::DisableTargets(c.disabled);
    EXPECT_EQ(Word(), 1) << std::hex << c.override_set;
    int64_t want = c.word;
    if (want == 0) {
      want = zem::ChosenTargetMask::WordFromTargets(hardware & ~c.disabled);
    }
    kDispatches[round++ % std::size(kDispatches)]();
    EXPECT_EQ(Word(), want)
        << std::hex << c.override_set << " " << c.disabled << ": 0x" << Word();
    // Later dispatches leave it as it is; a setter makes it 1 again.
    for (Dispatch dispatch : kDispatches) dispatch();
    EXPECT_EQ(Word(), want) << std::hex << c.override_set;
    zem::DisableTargets(c.disabled);
    EXPECT_EQ(Word(), 1) << std::hex << c.override_set;
    AppTable::Call();
    EXPECT_EQ(Word(), want) << std::hex << c.override_set;
  }
  zem::SetSupportedTargetsForTest(0);
  zem::DisableTargets(0);
}

// The published store and invalidation, made by code outside the library, are
// plain stores of exactly those values, and the library's dispatch follows
// them.
TEST(ChosenTargetWord, OutsideStoresAreFollowed) {
  zem::SetSupportedTargetsForTest(0x6000000034000000);
  EXPECT_EQ(zem::DispatchedTarget(), zem::kTargetAdvSimdDotBf16);
  zem::GetChosenTarget().StoreFromTargets(zem::kTargetAdvSimd);
  EXPECT_EQ(Word(), 0x18000);
  EXPECT_EQ(zem::DispatchedTarget(), zem::kTargetAdvSimd);
  zem::GetChosenTarget().Invalidate();
  EXPECT_EQ(Word(), 1);
  EXPECT_EQ(zem::DispatchedTarget(), zem::kTargetAdvSimdDotBf16);
  EXPECT_EQ(Word(), 0x1D000);
  zem::SetSupportedTargetsForTest(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything could have dispatched.
  load_time_word = Word();
  testing::InitGoogleTest(&argc, argv);
  if (argc == 3) {
    expected_supported = static_cast<int64_t>(strtoull(argv[1], nullptr, 16));
    expected_dispatched = static_cast<int64_t>(strtoull(argv[2], nullptr, 16));
  }
  return RUN_ALL_TESTS();
}
