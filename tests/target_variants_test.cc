// zem_add_target_variants compiled the probe once per target: each variant
// must have exactly the instruction-set features its target promises (no
// fewer, or the variant cannot use them; no more, or it may fault on a
// processor that has the target), and the definitions naming the target.

#include <gtest/gtest.h>

#include <string>

#include "tests/target_variant_probe.h"
#include "zem/target_detect.h"

namespace zem_test {
namespace {

constexpr uint32_t kSveFp16 = kNeon | kFp16 | kSve;  // SVE implies FP16

struct Expected {
  VariantProbe (*probe)();
  int64_t target;
  const char* name;
  uint32_t features;
  int sve_bits;
};

// clang-format off
const Expected kExpected[] = {
  {&N_Scalable2Bytes16::Probe, zem::kTargetScalable2Bytes16, "Scalable2Bytes16",
   kSveFp16 | kSve2 | kSve2Aes | kAes | kI8mm | kBf16, 128},
  {&N_ScalableBytes32::Probe, zem::kTargetScalableBytes32, "ScalableBytes32",
   kSveFp16, 256},
  {&N_Scalable2::Probe, zem::kTargetScalable2, "Scalable2",
   kSveFp16 | kSve2 | kSve2Aes | kAes, 0},
  {&N_Scalable::Probe, zem::kTargetScalable, "Scalable", kSveFp16, 0},
  {&N_AdvSimdDotBf16::Probe, zem::kTargetAdvSimdDotBf16, "AdvSimdDotBf16",
   kNeon | kAes | kDotProd | kFp16 | kBf16, 0},
  {&N_AdvSimdAes::Probe, zem::kTargetAdvSimdAes, "AdvSimdAes", kNeon | kAes, 0},
  {&N_AdvSimd::Probe, zem::kTargetAdvSimd, "AdvSimd", kNeon, 0},
  {&N_Fallback::Probe, zem::kTargetFallback, "Fallback", kNeon, 0},
  {&N_FallbackLast::Probe, zem::kTargetFallbackLast, "FallbackLast", kNeon, 0},
};
// clang-format on

TEST(TargetVariants, EachVariantIsBuiltForItsTarget) {
  for (const Expected& e : kExpected) {
    const VariantProbe p = e.probe();
    SCOPED_TRACE(e.name);
    EXPECT_EQ(p.target, e.target);
    EXPECT_EQ(std::string(p.name), e.name);
    EXPECT_EQ(p.features, e.features) << std::hex << "features 0x" << p.features
                                      << ", expected 0x" << e.features;
    EXPECT_EQ(p.sve_bits, e.sve_bits);
  }
}

}  // namespace
}  // namespace zem_test
