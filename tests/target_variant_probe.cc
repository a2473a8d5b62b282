// Compiled once per target by zem_add_target_variants: reports what the
// preprocessor saw, so a test can check that each variant was compiled with
// its target's flags and definitions, and runs one use of each feature
// (target_feature_uses.cc). ZEM_TEST_FEATURES: the table's feature list for
// the target.

#include "tests/target_variant_probe.h"

#include "zem/target_detect.h"

// The target's own macro is the best one defined (the others name the
// targets it includes), and it agrees with ZEM_TARGET.
#if defined(ZEM_TARGET_SCALABLE2_BYTES16)
static_assert(ZEM_TARGET == zem::kTargetScalable2Bytes16, "macro");
#elif defined(ZEM_TARGET_SCALABLE_BYTES32)
static_assert(ZEM_TARGET == zem::kTargetScalableBytes32, "macro");
#elif defined(ZEM_TARGET_SCALABLE2)
static_assert(ZEM_TARGET == zem::kTargetScalable2, "macro");
#elif defined(ZEM_TARGET_SCALABLE)
static_assert(ZEM_TARGET == zem::kTargetScalable, "macro");
#elif defined(ZEM_TARGET_ADVSIMD_DOTBF16)
static_assert(ZEM_TARGET == zem::kTargetAdvSimdDotBf16, "macro");
#elif defined(ZEM_TARGET_ADVSIMD_AES)
static_assert(ZEM_TARGET == zem::kTargetAdvSimdAes, "macro");
#elif defined(ZEM_TARGET_ADVSIMD)
static_assert(ZEM_TARGET == zem::kTargetAdvSimd, "macro");
#elif defined(ZEM_TARGET_FALLBACK)
static_assert(ZEM_TARGET == zem::kTargetFallback, "macro");
#elif defined(ZEM_TARGET_FALLBACK_LAST)
static_assert(ZEM_TARGET == zem::kTargetFallbackLast, "macro");
#else
#error "no target macro"
#endif

#if !defined(__ARM_NEON)
#error "every target has Advanced SIMD"
#endif

namespace zem_test {
namespace ZEM_TARGET_NAMESPACE {

VariantProbe Probe(const uint8_t* bytes, uint64_t* counter) {
  VariantProbe probe{ZEM_TARGET, ZEM_TARGET_NAME, 0, 0, ZEM_TEST_FEATURES, {},
                     0};
#if defined(__ARM_FEATURE_SVE_BITS)
  probe.sve_bits = __ARM_FEATURE_SVE_BITS;
#endif
#if defined(ZEM_TARGET_SCALABLE2_BYTES16)
  probe.macros |= zem::kTargetScalable2Bytes16;
#endif
#if defined(ZEM_TARGET_SCALABLE_BYTES32)
  probe.macros |= zem::kTargetScalableBytes32;
#endif
#if defined(ZEM_TARGET_SCALABLE2)
  probe.macros |= zem::kTargetScalable2;
#endif
#if defined(ZEM_TARGET_SCALABLE)
  probe.macros |= zem::kTargetScalable;
#endif
#if defined(ZEM_TARGET_ADVSIMD_DOTBF16)
  probe.macros |= zem::kTargetAdvSimdDotBf16;
#endif
#if defined(ZEM_TARGET_ADVSIMD_AES)
  probe.macros |= zem::kTargetAdvSimdAes;
#endif
#if defined(ZEM_TARGET_ADVSIMD)
  probe.macros |= zem::kTargetAdvSimd;
#endif
#if defined(ZEM_TARGET_FALLBACK)
  probe.macros |= zem::kTargetFallback;
#endif
#if defined(ZEM_TARGET_FALLBACK_LAST)
  probe.macros |= zem::kTargetFallbackLast;
#endif
  probe.num_uses = UseFeatures(bytes, counter, probe.uses);
  return probe;
}

}  // namespace ZEM_TARGET_NAMESPACE
}  // namespace zem_test
