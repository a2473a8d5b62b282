#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zem/dispatch_queries.h"
#include "zem/target_detect.h"

namespace {

using namespace zem;  // NOLINT: the target constants

// The five answers of one variant.
struct Answers {
  int64_t target;
  size_t vector_bytes;
  bool integer64, float16, float64;
  bool operator==(const Answers& o) const {
    return target == o.target && vector_bytes == o.vector_bytes &&
           integer64 == o.integer64 && float16 == o.float16 &&
           float64 == o.float64;
  }
};

Answers Query() {
  return {DispatchedTarget(), VectorBytes(), HaveInteger64(), HaveFloat16(),
          HaveFloat64()};
}

constexpr Answers kSlot4{0x40000, 16, true, true, true};
constexpr Answers kSlot12{0x4000000, 16, true, true, true};
constexpr Answers kSlot14{0x10000000, 16, true, false, true};
constexpr Answers kSlot15{0x20000000, 16, true, false, true};
constexpr Answers kSlot16{0x2000000000000000, 16, true, false, true};

// Leaves the process as it found it: detection on, nothing disabled.
class DispatchTest : public testing::Test {
 protected:
  void TearDown() override {
    SetSupportedTargetsForTest(0);
    DisableTargets(0);
  }
};

TEST_F(DispatchTest, VariantChosenForSupportedSet) {
  struct Case {
    int64_t supported;
    int64_t stored_mask;
    Answers answers;
  } cases[] = {
      {0x6000000034000000, 0x1D000, kSlot12},
      {0x6000000030000000, 0x1C000, kSlot14},
      {0x6000000031840000, 0x1C610, kSlot4},
      {0x20000000, 0x18000, kSlot15},
      {0x80000, 0x10020, kSlot16},
      {kTargetFallback, 0x10000, kSlot16},
      // Scalable targets without a variant are passed over.
      {kTargetScalable | kTargetScalable2 | kTargetScalableBytes32 |
           kTargetAdvSimdAes | kTargetAdvSimd,
       0x1C620, kSlot14},
      {kTargetScalable | kTargetAdvSimd, 0x18400, kSlot15},
  };
  for (const Case& c : cases) {
    SetSupportedTargetsForTest(c.supported);
    EXPECT_EQ(GetChosenTarget().Word(), 1);
    EXPECT_EQ(SupportedTargets(), c.supported);
    // The first query of any kind initialises the mask for all five.
    EXPECT_EQ(HaveFloat64(), c.answers.float64);
    EXPECT_EQ(GetChosenTarget().Word(), c.stored_mask)
        << std::hex << c.supported;
    EXPECT_TRUE(Query() == c.answers) << std::hex << c.supported;
  }
}

TEST_F(DispatchTest, EachQueryInitialises) {
  using Probe = bool (*)();
  const Probe first_queries[] = {
      [] { return DispatchedTarget() == kSlot12.target; },
      [] { return VectorBytes() == 16; },
      [] { return HaveInteger64(); },
      [] { return HaveFloat16(); },
      [] { return HaveFloat64(); },
  };
  for (Probe first : first_queries) {
    SetSupportedTargetsForTest(0x6000000034000000);
    EXPECT_TRUE(first());
    EXPECT_EQ(GetChosenTarget().Word(), 0x1D000);
  }
}

TEST_F(DispatchTest, InitialisedQueriesDoNotDetectAgain) {
  SetSupportedTargetsForTest(0x6000000034000000);
  EXPECT_TRUE(Query() == kSlot12);
  // Overwrite the initialised mask behind the library's back: if a query ran
  // detection again it would restore slot 12.
  GetChosenTarget().StoreFromTargets(kTargetFallback);
  EXPECT_TRUE(Query() == kSlot16);
  EXPECT_EQ(GetChosenTarget().Word(), 0x10000);
}

TEST_F(DispatchTest, SettersInvalidateMask) {
  SetSupportedTargetsForTest(0x6000000030000000);
  EXPECT_TRUE(Query() == kSlot14);
  DisableTargets(kTargetAdvSimdAes);
  EXPECT_EQ(GetChosenTarget().Word(), 1);
  EXPECT_TRUE(Query() == kSlot15);
  SetSupportedTargetsForTest(0x6000000034000000);
  EXPECT_EQ(GetChosenTarget().Word(), 1);
}

TEST_F(DispatchTest, DisableTargets) {
  SetSupportedTargetsForTest(0x6000000034000000);
  DisableTargets(kTargetAdvSimdDotBf16);
  EXPECT_EQ(SupportedTargets(), 0x6000000030000000);
  EXPECT_TRUE(Query() == kSlot14);
  // Each call replaces the previous one.
  DisableTargets(kTargetAdvSimdAes);
  EXPECT_EQ(SupportedTargets(), 0x6000000024000000);
  EXPECT_TRUE(Query() == kSlot12);
  // Everything disabled: kTargetAdvSimd, even though it was disabled too.
  DisableTargets(-1);
  EXPECT_EQ(SupportedTargets(), kTargetAdvSimd);
  EXPECT_TRUE(Query() == kSlot15);
  DisableTargets(INT64_MAX);
  EXPECT_EQ(SupportedTargets(), kTargetAdvSimd);
  DisableTargets(0);
  EXPECT_EQ(SupportedTargets(), 0x6000000034000000);
}

TEST_F(DispatchTest, OverrideIsReportedAsGiven) {
  SetSupportedTargetsForTest(0x80000);
  EXPECT_EQ(SupportedTargets(), 0x80000);
  DisableTargets(0x80000);
  EXPECT_EQ(SupportedTargets(), kTargetAdvSimd);
  EXPECT_TRUE(Query() == kSlot15);
  DisableTargets(0);
  // Bit 63 is only reported when an override holds it and nothing disables it.
  SetSupportedTargetsForTest(INT64_MIN | kTargetFallback);
  EXPECT_EQ(SupportedTargets(), INT64_MIN | kTargetFallback);
  EXPECT_TRUE(Query() == kSlot16);
}

TEST_F(DispatchTest, DirectDetectionDoesNotTouchMask) {
  SetSupportedTargetsForTest(0x6000000034000000);
  EXPECT_TRUE(Query() == kSlot12);
  SetSupportedTargetsForTest(0);
  DisableTargets(kTargetAdvSimdDotBf16 | kTargetAdvSimdAes);
  // A direct call must not store a mask that still holds disabled targets.
  const int64_t supported = SupportedTargets();
  EXPECT_EQ(supported & (kTargetAdvSimdDotBf16 | kTargetAdvSimdAes), 0);
  EXPECT_EQ(GetChosenTarget().Word(), 1);
  EXPECT_EQ(DispatchedTarget(), kTargetAdvSimd);
}

// A cap removes the targets better than it, from what the configuration
// gives, and never adds one: a disabled target stays out, an empty set
// becomes the fallback alone. The configuration's own words, and the
// answers once the cap is lifted, are as without it.
TEST_F(DispatchTest, CapRemovesBetterTargetsOnly) {
  struct Case {
    int64_t override_targets, disabled, cap;
    int64_t supported, stored_mask;
    Answers answers;
  } cases[] = {
      {0x6000000034000000, 0, kTargetAdvSimdAes, 0x6000000030000000, 0x1C000,
       kSlot14},
      {0x6000000034000000, 0, kTargetAdvSimdDotBf16, 0x6000000034000000,
       0x1D000, kSlot12},
      // Of several bits, the lowest.
      {0x6000000034000000, 0, kTargetAdvSimdAes | kTargetAdvSimd,
       0x6000000030000000, 0x1C000, kSlot14},
      {0x6000000034000000, kTargetAdvSimdAes, kTargetAdvSimdDotBf16,
       0x6000000024000000, 0x19000, kSlot12},
      // A cap at a disabled target does not bring it back.
      {0x6000000034000000, kTargetAdvSimdAes, kTargetAdvSimdAes,
       0x6000000020000000, 0x18000, kSlot15},
      {0x6000000034000000, 0, kTargetFallback, 0x6000000000000000, 0x10000,
       kSlot16},
      {0x80000, 0, kTargetAdvSimd, kTargetFallback, 0x10000, kSlot16},
      // Everything disabled gives kTargetAdvSimd; capped below it, the
      // fallback alone.
      {0x6000000034000000, -1, kTargetAdvSimd, kTargetAdvSimd, 0x18000,
       kSlot15},
      {0x6000000034000000, -1, kTargetFallback, kTargetFallback, 0x10000,
       kSlot16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.override_targets << " "
                                    << c.disabled << " " << c.cap);
    SetSupportedTargetsForTest(c.override_targets);
    DisableTargets(c.disabled);
    const int64_t uncapped = SupportedTargets();
    Query();
    ASSERT_NE(GetChosenTarget().Word(), 1);
    EXPECT_EQ(CapSupportedTargets(c.cap), 0);
    EXPECT_EQ(GetChosenTarget().Word(), 1);
    EXPECT_EQ(SupportedTargets(), c.supported);
    EXPECT_EQ(GetSupportedTargetsForTest(), c.override_targets);
    EXPECT_EQ(GetDisabledTargets(), c.disabled);
    EXPECT_TRUE(Query() == c.answers);
    EXPECT_EQ(GetChosenTarget().Word(), c.stored_mask);
    EXPECT_EQ(CapSupportedTargets(0), c.cap & -c.cap);
    EXPECT_EQ(GetChosenTarget().Word(), 1);
    EXPECT_EQ(SupportedTargets(), uncapped);
  }
}

TEST_F(DispatchTest, DetectionIsRepeatable) {
  const int64_t first = SupportedTargets();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(SupportedTargets(), first);
  EXPECT_NE(first & kTargetAdvSimd, 0);
  EXPECT_EQ(first & (kTargetFallback | kTargetFallbackLast),
            kTargetFallback | kTargetFallbackLast);
}

// Several threads run the five queries while this one keeps reconfiguring
// (and capping):
// every answer is one that some configuration gives, and nothing crashes.
// Each querier answers a fixed number of times, however the threads are
// scheduled, and keeps answering until the reconfiguration ends. Once all
// have stopped, the mask they left answers as the last configuration does.
TEST_F(DispatchTest, ConcurrentQueriesAndReconfiguration) {
  constexpr int kQueriers = 3;
  constexpr int kMinQueries = 500;
  const int64_t overrides[] = {0x6000000034000000, 0x6000000031840000,
                               0x20000000, 0x80000, 0};
  std::atomic<bool> done{false};
  std::vector<std::thread> queriers;
  for (int t = 0; t < kQueriers; ++t) {
    queriers.emplace_back([&] {
      for (int i = 0; i < kMinQueries || !done.load(); ++i) {
        const int64_t target = DispatchedTarget();
        const Answers* known[] = {&kSlot4, &kSlot12, &kSlot14, &kSlot15,
                                  &kSlot16};
        bool found = false;
        for (const Answers* a : known) found |= a->target == target;
        EXPECT_TRUE(found) << std::hex << target;
        EXPECT_EQ(VectorBytes(), 16u);
        EXPECT_TRUE(HaveInteger64());
        EXPECT_TRUE(HaveFloat64());
        (void)HaveFloat16();
        EXPECT_NE(SupportedTargets(), 0);
      }
    });
  }
  for (int i = 0; i < 3000; ++i) {
    SetSupportedTargetsForTest(overrides[i % 5]);
    DisableTargets(i % 3 == 0 ? kTargetAdvSimdDotBf16 : 0);
    CapSupportedTargets(i % 4 == 0 ? kTargetAdvSimd : 0);
  }
  // The last configuration, set while the queriers may still initialise.
  SetSupportedTargetsForTest(0x6000000031840000);
  DisableTargets(kTargetScalable2Bytes16);
  CapSupportedTargets(0);
  done = true;
  for (std::thread& t : queriers) t.join();
  EXPECT_TRUE(Query() == kSlot14);
}

}  // namespace
