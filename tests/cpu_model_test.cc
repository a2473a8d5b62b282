// Detection and dispatch on the processor this runs on. Given the supported
// set and the dispatched target expected for an emulated processor model (as
// its AT_HWCAP/AT_HWCAP2 and vector length give them), checks the library's
// answers against them. Usage: cpu_model_test [SUPPORTED DISPATCHED] (hex);
// without them only the consistency checks run.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "zem/dispatch_queries.h"
#include "zem/target_detect.h"

namespace {

int64_t expected_supported = 0;
int64_t expected_dispatched = 0;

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

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc == 3) {
    expected_supported = static_cast<int64_t>(strtoull(argv[1], nullptr, 16));
    expected_dispatched = static_cast<int64_t>(strtoull(argv[2], nullptr, 16));
  }
  return RUN_ALL_TESTS();
}
