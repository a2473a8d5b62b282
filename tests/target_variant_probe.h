#ifndef ZEM_TESTS_TARGET_VARIANT_PROBE_H_
#define ZEM_TESTS_TARGET_VARIANT_PROBE_H_

// What one variant built by zem_add_target_variants saw at compile time.

#include <stdint.h>

namespace zem_test {

enum Feature : uint32_t {
  kNeon = 1,
  kAes = 2,
  kDotProd = 4,
  kFp16 = 8,
  kBf16 = 16,
  kSve = 32,
  kSve2 = 64,
  kSve2Aes = 128,
  kI8mm = 256,
};

struct VariantProbe {
  int64_t target;     // ZEM_TARGET
  const char* name;   // ZEM_TARGET_NAME
  uint32_t features;  // Feature bits the compiler's macros announced
  int sve_bits;       // __ARM_FEATURE_SVE_BITS, 0 for length-agnostic code
  int64_t macros;     // the targets whose ZEM_TARGET_* macro is defined
};

#define ZEM_DECLARE_PROBE(name) \
  namespace N_##name {          \
    VariantProbe Probe();       \
  }
ZEM_DECLARE_PROBE(Scalable2Bytes16)
ZEM_DECLARE_PROBE(ScalableBytes32)
ZEM_DECLARE_PROBE(Scalable2)
ZEM_DECLARE_PROBE(Scalable)
ZEM_DECLARE_PROBE(AdvSimdDotBf16)
ZEM_DECLARE_PROBE(AdvSimdAes)
ZEM_DECLARE_PROBE(AdvSimd)
ZEM_DECLARE_PROBE(Fallback)
ZEM_DECLARE_PROBE(FallbackLast)
#undef ZEM_DECLARE_PROBE

}  // namespace zem_test

#endif  // ZEM_TESTS_TARGET_VARIANT_PROBE_H_
