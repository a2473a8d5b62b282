// zem_add_target_variants compiled the probe once per target: each variant
// must have exactly the instruction-set features its target promises (no
// fewer, or the variant cannot use them; no more, or it may fault on a
// processor that has the target), the definitions naming the target, and the
// macros of exactly the targets whose code it can also run.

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
  int64_t macros;
};

using namespace zem;  // the kTarget constants, in the table below

// clang-format off
const Expected kExpected[] = {
  {&N_Scalable2Bytes16::Probe, kTargetScalable2Bytes16, "Scalable2Bytes16",
   kSveFp16 | kSve2 | kSve2Aes | kAes | kI8mm | kBf16, 128,
   kTargetScalable2Bytes16 | kTargetScalable2 | kTargetScalable |
       kTargetAdvSimdAes | kTargetAdvSimd},
  {&N_ScalableBytes32::Probe, kTargetScalableBytes32, "ScalableBytes32",
   kSveFp16, 256, kTargetScalableBytes32 | kTargetScalable | kTargetAdvSimd},
  {&N_Scalable2::Probe, kTargetScalable2, "Scalable2",
   kSveFp16 | kSve2 | kSve2Aes | kAes, 0,
   kTargetScalable2 | kTargetScalable | kTargetAdvSimdAes | kTargetAdvSimd},
  {&N_Scalable::Probe, kTargetScalable, "Scalable", kSveFp16, 0,
   kTargetScalable | kTargetAdvSimd},
  {&N_AdvSimdDotBf16::Probe, kTargetAdvSimdDotBf16, "AdvSimdDotBf16",
   kNeon | kAes | kDotProd | kFp16 | kBf16, 0,
   kTargetAdvSimdDotBf16 | kTargetAdvSimdAes | kTargetAdvSimd},
  {&N_AdvSimdAes::Probe, kTargetAdvSimdAes, "AdvSimdAes", kNeon | kAes, 0,
   kTargetAdvSimdAes | kTargetAdvSimd},
  {&N_AdvSimd::Probe, kTargetAdvSimd, "AdvSimd", kNeon, 0, kTargetAdvSimd},
  {&N_Fallback::Probe, kTargetFallback, "Fallback", kNeon, 0, kTargetFallback},
  {&N_FallbackLast::Probe, kTargetFallbackLast, "FallbackLast", kNeon, 0,
   kTargetFallbackLast},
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
    EXPECT_EQ(p.macros, e.macros)
        << std::hex << "macros 0x" << p.macros << ", expected 0x" << e.macros;
  }
}

}  // namespace
}  // namespace zem_test
