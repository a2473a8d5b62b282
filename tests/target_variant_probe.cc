// Compiled once per target by zem_add_target_variants: reports what the
// preprocessor saw, so a test can check that each variant was compiled with
// its target's flags and definitions.

#include "tests/target_variant_probe.h"

#include "zem/target_detect.h"

// The target's own macro is the best one defined (the others name the
// targets it includes), and it agrees with ZEM_TARGET.
#if defined(ZEM_TARGET_SCALABLE2_BYTES16)
static_assert(ZEM_TARGET == zem::kTargetScalable2Bytes16, "macro");
#elif defined(ZEM_TARGET_SCALABLE_BYTES32)
// The order of this chain matters: a variant also defines the macros of targets it includes, so a
// broader target tested earlier would be compared with the wrong constant. Scalable2Bytes16, for
// example, defines ZEM_TARGET_SCALABLE2 as well.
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

namespace zem_test {
namespace ZEM_TARGET_NAMESPACE {

// Each compilation puts this function in its own namespace, so all variants link into one program
// and the test can call them side by side.
VariantProbe Probe() {
  // Bits accumulate independently: a build with NEON, AES, dot product, FP16 and BF16 reports 1 +
  // 2 + 4 + 8 + 16 = 31.
  uint32_t features = 0;
#if defined(__ARM_NEON)
  features |= kNeon;
#endif
#if defined(__ARM_FEATURE_AES)
  features |= kAes;
#endif
#if defined(__ARM_FEATURE_DOTPROD)
  features |= kDotProd;
#endif
#if defined(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC)
  features |= kFp16;
#endif
#if defined(__ARM_FEATURE_BF16_VECTOR_ARITHMETIC)
  features |= kBf16;
#endif
#if defined(__ARM_FEATURE_SVE)
  features |= kSve;
#endif
#if defined(__ARM_FEATURE_SVE2)
  features |= kSve2;
#endif
#if defined(__ARM_FEATURE_SVE2_AES)
  features |= kSve2Aes;
#endif
#if defined(__ARM_FEATURE_MATMUL_INT8)
  features |= kI8mm;
#endif
  // Stays 0 for code not built for one fixed vector length; the test expects 128 and 256 from the
  // two fixed-length variants.
  int sve_bits = 0;
#if defined(__ARM_FEATURE_SVE_BITS)
  sve_bits = __ARM_FEATURE_SVE_BITS;
#endif
  // Separate conditions rather than an #elif chain, since every defined macro has to be recorded,
  // not just the best one.
  int64_t macros = 0;
#if defined(ZEM_TARGET_SCALABLE2_BYTES16)
  macros |= zem::kTargetScalable2Bytes16;
#endif
#if defined(ZEM_TARGET_SCALABLE_BYTES32)
  macros |= zem::kTargetScalableBytes32;
#endif
#if defined(ZEM_TARGET_SCALABLE2)
  macros |= zem::kTargetScalable2;
#endif
#if defined(ZEM_TARGET_SCALABLE)
  macros |= zem::kTargetScalable;
#endif
#if defined(ZEM_TARGET_ADVSIMD_DOTBF16)
  macros |= zem::kTargetAdvSimdDotBf16;
#endif
#if defined(ZEM_TARGET_ADVSIMD_AES)
  macros |= zem::kTargetAdvSimdAes;
#endif
#if defined(ZEM_TARGET_ADVSIMD)
  macros |= zem::kTargetAdvSimd;
#endif
#if defined(ZEM_TARGET_FALLBACK)
  macros |= zem::kTargetFallback;
#endif
#if defined(ZEM_TARGET_FALLBACK_LAST)
  macros |= zem::kTargetFallbackLast;
#endif
  // Values are matched to VariantProbe's fields by position, so this order must follow the
  // struct's.
  return {ZEM_TARGET, ZEM_TARGET_NAME, features, sve_bits, macros};
}

}  // namespace ZEM_TARGET_NAMESPACE
}  // namespace zem_test
