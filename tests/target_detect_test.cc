// Detection as a pure function of the capability words and a vector-length
// probe, for feature combinations that no emulated processor has.

#include "zem/target_detect.h"

#include <gtest/gtest.h>

#include "zem/internal/target_detect.h"

namespace {

using namespace zem;            // NOLINT: the target constants
using namespace zem::internal;  // NOLINT: the capability bits

// A fake probe: reports a chosen vector length and counts its calls.
uint64_t fake_vector_bytes = 0;
// Counts calls for the whole program; Detect leaves it alone, so a test that checks it must set it
// to 0 first.
int probe_calls = 0;
// Stands in for the probe that DetectTargets calls through a pointer. It hands the targets it
// receives to the real LengthTarget with the chosen length, so the table exercises both functions
// together, on processors without SVE too.
int64_t FakeProbe(int64_t targets) {
  ++probe_calls;
  return LengthTarget(targets, fake_vector_bytes);
}

// The length must be stored before DetectTargets runs, because FakeProbe takes no length argument
// and reads it from the global.
int64_t Detect(uint64_t hwcap, uint64_t hwcap2, uint64_t vector_bytes) {
  fake_vector_bytes = vector_bytes;
  return DetectTargets(hwcap, hwcap2, &FakeProbe);
}

// Not sufficient for the dot/BF16 target on its own: BF16 is announced in the second word, so rows
// add kHwcap2Bf16 there. The "no BF16" row leaves it out and gets only kAes and the fallbacks.
constexpr uint64_t kDotBf16Hw = kHwcapAes | kHwcapAsimdHp | kHwcapAsimdDp;
constexpr uint64_t kSve2Hw2 = kHwcap2Sve2 | kHwcap2SveAes;
constexpr uint64_t kI8mmBf16Hw2 = kHwcap2SveI8mm | kHwcap2SveBf16;
// Expected in every row of the capability table, whatever the processor has.
constexpr int64_t kFallbacks = kTargetFallback | kTargetFallbackLast;
constexpr int64_t kAes = kTargetAdvSimdAes | kTargetAdvSimd;
constexpr int64_t kDot = kTargetAdvSimdDotBf16 | kAes;
constexpr int64_t kBoth = kTargetScalable | kTargetScalable2;

// Several rows write the expected set as a number instead of constants. They pin the bit
// positions: if a constant moved to another bit, rows built from constants would move with it and
// still pass.
TEST(DetectTargets, CapabilityTable) {
  struct Case {
    const char* what;
    uint64_t hwcap, hwcap2, vector_bytes;
    int64_t expected;
    // One exactly when the row has kHwcapSve, otherwise none.
    int probes;
  } cases[] = {
      {"nothing", 0, 0, 0, kTargetAdvSimd | kFallbacks, 0},
      {"AES only", kHwcapAes, 0, 0, 0x6000000030000000, 0},
      {"AES, FP16, dot, BF16", kDotBf16Hw, kHwcap2Bf16, 0, 0x6000000034000000,
       0},
      {"no FP16", kHwcapAes | kHwcapAsimdDp, kHwcap2Bf16, 0, 0x6000000030000000,
       0},
      {"no dot", kHwcapAes | kHwcapAsimdHp, kHwcap2Bf16, 0, 0x6000000030000000,
       0},
      {"no BF16", kDotBf16Hw, 0, 0, 0x6000000030000000, 0},
      {"dot/BF16 without AES", kHwcapAsimdHp | kHwcapAsimdDp, kHwcap2Bf16, 0,
       kTargetAdvSimd | kFallbacks, 0},
      {"SVE without AES, 64 bytes", kHwcapSve, 0, 64,
       kTargetScalable | kTargetAdvSimd | kFallbacks, 1},
      {"SVE, 64 bytes", kHwcapAes | kHwcapSve, 0, 64,
       kTargetScalable | kAes | kFallbacks, 1},
      {"SVE, 16 bytes, no SVE2", kHwcapAes | kHwcapSve, kI8mmBf16Hw2, 16,
       kTargetScalable | kAes | kFallbacks, 1},
      {"SVE, 32 bytes", kHwcapAes | kHwcapSve, 0, 32,
       kTargetScalableBytes32 | kTargetScalable | kAes | kFallbacks, 1},
      {"SVE2, 16 bytes, I8MM and BF16", kHwcapAes | kHwcapSve,
       kSve2Hw2 | kI8mmBf16Hw2, 16,
       kTargetScalable2Bytes16 | kBoth | kAes | kFallbacks, 1},
      {"SVE2, 16 bytes, no I8MM", kHwcapAes | kHwcapSve,
       kSve2Hw2 | kHwcap2SveBf16, 16, kBoth | kAes | kFallbacks, 1},
      {"SVE2, 16 bytes, no SVE-BF16", kHwcapAes | kHwcapSve,
       kSve2Hw2 | kHwcap2SveI8mm, 16, kBoth | kAes | kFallbacks, 1},
      {"SVE2, 32 bytes, no I8MM/BF16", kHwcapAes | kHwcapSve, kSve2Hw2, 32,
       kTargetScalableBytes32 | kBoth | kAes | kFallbacks, 1},
      {"SVE2, 128 bytes", kDotBf16Hw | kHwcapSve,
       kSve2Hw2 | kI8mmBf16Hw2 | kHwcap2Bf16, 128, kBoth | kDot | kFallbacks,
       1},
      {"SVE2 needs SVE-AES", kHwcapAes | kHwcapSve, kHwcap2Sve2 | kI8mmBf16Hw2,
       16, kTargetScalable | kAes | kFallbacks, 1},
      // Streaming-matrix processors without SVE on kernels before 6.14
      // advertise the SVE2 family: no scalable target, and no probe (CNTB
      // would be undefined there).
      {"SVE2 bits without SVE", kDotBf16Hw,
       kSve2Hw2 | kI8mmBf16Hw2 | kHwcap2Bf16, 16, kDot | kFallbacks, 0},
  };
  for (const Case& c : cases) {
    probe_calls = 0;
    EXPECT_EQ(Detect(c.hwcap, c.hwcap2, c.vector_bytes), c.expected) << c.what;
    EXPECT_EQ(probe_calls, c.probes) << c.what;
  }
}

// LengthTarget sees no capability words, so kBoth at 16 bytes yields kTargetScalable2Bytes16 here,
// while the capability table expects DetectTargets to withhold it without I8MM or SVE-BF16.
TEST(DetectTargets, LengthTargets) {
  struct Case {
    int64_t targets;
    uint64_t vector_bytes;
    int64_t expected;
  } cases[] = {
      {kTargetScalable, 16, 0},
      {kBoth, 16, kTargetScalable2Bytes16},
      {kTargetScalable, 32, kTargetScalableBytes32},
      {kBoth, 32, kTargetScalableBytes32},
      {kBoth, 64, 0},
      {kBoth, 128, 0},
      {kBoth, 256, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LengthTarget(c.targets, c.vector_bytes), c.expected)
        << c.targets << " " << c.vector_bytes;
  }
}

// A stored word is the target set shifted right by 14, cut to bits 1 to 15, with bit 16 added. For
// 0x20000000, bit 29 lands on bit 15, giving 0x18000; bit 61 of 0x2000000000000000 is cut off,
// leaving 0x10000.
TEST(ChosenTargetMask, StoreAndSlot) {
  struct Case {
    int64_t targets;
    int64_t stored;
    size_t slot;
  } cases[] = {
      {0x6000000034000000, 0x1D000, 12},
      {0x6000000030000000, 0x1C000, 14},
      {0x6000000031840000, 0x1C610, 4},
      {0x20000000, 0x18000, 15},
      {0x80000, 0x10020, 16},
      {0x2000000000000000, 0x10000, 16},
      {-1, 0x1FFFE, 4},  // every bit: only bits 1 to 16 are kept
  };
  // One mask serves all rows, so each round has to end with Invalidate for the next to start from
  // 1.
  ChosenTargetMask mask;
  for (const Case& c : cases) {
    EXPECT_EQ(mask.Word(), 1);
    mask.StoreFromTargets(c.targets);
    EXPECT_EQ(mask.Word(), c.stored) << std::hex << c.targets;
    EXPECT_EQ(ChosenTargetMask::WordFromTargets(c.targets), c.stored);
    // The slot is the lowest bit shared with 0x1D011, which has bits 0, 4, 12, 14, 15 and 16. For
    // 0x1C610 that is 4; for 0x10020, whose bit 5 is not asked for, it is 16.
    EXPECT_EQ(mask.SlotIndex(0x1D011), c.slot) << std::hex << c.targets;
    mask.Invalidate();
    EXPECT_EQ(mask.Word(), 1);
    // The word 1 shares only bit 0 with the argument, so slot 0 means that no targets have been
    // stored.
    EXPECT_EQ(mask.SlotIndex(0x1D011), 0u);
  }
}

}  // namespace
