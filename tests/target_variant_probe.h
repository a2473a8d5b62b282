#ifndef ZEM_TESTS_TARGET_VARIANT_PROBE_H_
#define ZEM_TESTS_TARGET_VARIANT_PROBE_H_

// What one variant built by zem_add_target_variants saw at compile time, and
// one use of the intrinsics of each feature the compiler's macros announced
// there.

#include <stdint.h>

namespace zem_test {

// A use of one feature: its name (the __ARM_FEATURE_ macro without the
// prefix) and what it computed from the probe's inputs.
struct FeatureUse {
  const char* feature;
  uint64_t value;
};

constexpr int kMaxUses = 16;

// The inputs of the uses: kInputBytes bytes, each below 32, so that every
// use's arithmetic is exact.
constexpr int kInputBytes = 32;

struct VariantProbe {
  int64_t target;     // ZEM_TARGET
  const char* name;   // ZEM_TARGET_NAME
  int sve_bits;       // __ARM_FEATURE_SVE_BITS, 0 for length-agnostic code
  int64_t macros;     // the targets whose ZEM_TARGET_* macro is defined
  const char* table;  // the features the flag table lists for the target
  FeatureUse uses[kMaxUses];
  int num_uses;
};

// Runs the target's instructions: call it only where the processor
// supports the target. `counter` is a word of memory that the ATOMICS use
// adds to.
#define ZEM_DECLARE_PROBE(name)                                  \
  namespace N_##name {                                           \
    VariantProbe Probe(const uint8_t* bytes, uint64_t* counter); \
    int UseFeatures(const uint8_t* bytes, uint64_t* counter,     \
                    FeatureUse* uses);                           \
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
