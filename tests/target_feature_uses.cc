// Compiled once per target by zem_add_target_variants: one use of the
// intrinsics of each feature the compiler's __ARM_FEATURE_ macros announce,
// chosen by those macros as a user's kernel would be. Each use computes a
// value from the inputs that the test computes again without the feature
// (target_variants_test.cc); its name is the macro without the prefix.

#include <arm_neon.h>
#include <string.h>

#include "tests/target_variant_probe.h"

#if defined(__ARM_FEATURE_CRC32)
#include <arm_acle.h>
#endif
#if defined(__ARM_FEATURE_FP16_SCALAR_ARITHMETIC)
#include <arm_fp16.h>
#endif
#if defined(__ARM_FEATURE_SVE)
#include <arm_sve.h>
#endif

namespace zem_test {
namespace ZEM_TARGET_NAMESPACE {
namespace {

[[maybe_unused]] uint64_t Load64(const uint8_t* bytes) {
  uint64_t word;
  memcpy(&word, bytes, sizeof(word));
  return word;
}

// Four 32-bit lanes as 16-bit fields (each lane below 2^16).
[[maybe_unused]] uint64_t Pack(const int32_t lanes[4]) {
  uint64_t packed = 0;
  for (int i = 0; i < 4; ++i) {
    packed |= static_cast<uint64_t>(static_cast<uint16_t>(lanes[i]))
              << (16 * i);
  }
  return packed;
}

}  // namespace

int UseFeatures(const uint8_t* b, uint64_t* counter, FeatureUse* uses) {
  int n = 0;
  [[maybe_unused]] auto use = [&](const char* feature, uint64_t value) {
    uses[n++] = {feature, value};
  };
  [[maybe_unused]] const uint8x16_t x = vld1q_u8(b);
  [[maybe_unused]] const uint8x16_t y = vld1q_u8(b + 16);
#if defined(__ARM_FEATURE_CRC32)
  uint32_t crc = ~0u;
  for (int i = 0; i < 8; ++i) crc = __crc32b(crc, b[i]);
  use("CRC32", ~crc);
#endif
#if defined(__ARM_FEATURE_ATOMICS)
  const uint64_t old = __atomic_fetch_add(counter, b[0], __ATOMIC_SEQ_CST);
  use("ATOMICS", old + __atomic_load_n(counter, __ATOMIC_RELAXED));
#else
  static_cast<void>(counter);
#endif
#if defined(__ARM_FEATURE_QRDMX)
  const int16x8_t a16 = vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(x)));
  const int16x8_t b16 = vreinterpretq_s16_u16(vmovl_u8(vget_high_u8(x)));
  const int16x8_t c16 = vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(y)));
  use("QRDMX", static_cast<uint64_t>(vaddlvq_s16(vqrdmlahq_s16(
                   vshlq_n_s16(a16, 8), vshlq_n_s16(b16, 8), c16))));
#endif
#if defined(__ARM_FEATURE_FP16_SCALAR_ARITHMETIC)
  const float16_t h0 = static_cast<float16_t>(b[0]);
  const float16_t h1 = static_cast<float16_t>(b[1]);
  use("FP16_SCALAR_ARITHMETIC",
      static_cast<uint64_t>(static_cast<float>(vfmah_f16(h0, h1, h1))));
#endif
#if defined(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC)
  const float16x8_t v16 = vcvtq_f16_u16(vmovl_u8(vget_low_u8(x)));
  use("FP16_VECTOR_ARITHMETIC",
      vaddlvq_u16(vcvtq_u16_f16(vfmaq_f16(v16, v16, v16))));
#endif
#if defined(__ARM_FEATURE_AES)
  // AESE then AESD with a zero key undo each other's substitution and row
  // shift, AESIMC undoes AESMC: x ^ y. Then a 64-bit polynomial product.
  const uint64x2_t aes = vreinterpretq_u64_u8(
      vaesimcq_u8(vaesmcq_u8(vaesdq_u8(vaeseq_u8(x, y), vdupq_n_u8(0)))));
  const uint64x2_t product = vreinterpretq_u64_p128(vmull_p64(
      static_cast<poly64_t>(Load64(b)), static_cast<poly64_t>(Load64(b + 8))));
  use("AES", vgetq_lane_u64(aes, 0) ^ vgetq_lane_u64(aes, 1) ^
                 vgetq_lane_u64(product, 0) ^ vgetq_lane_u64(product, 1));
#endif
#if defined(__ARM_FEATURE_DOTPROD)
  use("DOTPROD", vaddvq_u32(vdotq_u32(vdupq_n_u32(0), x, y)));
#endif
#if defined(__ARM_FEATURE_BF16_VECTOR_ARITHMETIC) || \
    defined(__ARM_FEATURE_BF16_SCALAR_ARITHMETIC)
  // BF16 is the upper half of a float.
  uint16_t bf16[16];
  for (int i = 0; i < 16; ++i) {
    const float f = b[i];
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    bf16[i] = static_cast<uint16_t>(bits >> 16);
  }
#endif
#if defined(__ARM_FEATURE_BF16_VECTOR_ARITHMETIC)
  use("BF16_VECTOR_ARITHMETIC",
      static_cast<uint64_t>(vaddvq_f32(
          vbfdotq_f32(vdupq_n_f32(0), vreinterpretq_bf16_u16(vld1q_u16(bf16)),
                      vreinterpretq_bf16_u16(vld1q_u16(bf16 + 8))))));
#endif
#if defined(__ARM_FEATURE_BF16_SCALAR_ARITHMETIC)
  const bfloat16_t converted = vcvth_bf16_f32(static_cast<float>(b[2]) + 0.5f);
  uint16_t converted_bits;
  memcpy(&converted_bits, &converted, sizeof(converted_bits));
  use("BF16_SCALAR_ARITHMETIC", converted_bits);
#endif
#if defined(__ARM_FEATURE_MATMUL_INT8)
  int32_t matrix[4];
  vst1q_s32(matrix, vmmlaq_s32(vdupq_n_s32(0), vreinterpretq_s8_u8(x),
                               vreinterpretq_s8_u8(y)));
  use("MATMUL_INT8", Pack(matrix));
#endif
#if defined(__ARM_FEATURE_SVE)
  const svbool_t first16 = svwhilelt_b8(0, 16);
  const svuint8_t sx = svld1_u8(first16, b);
  [[maybe_unused]] const svuint8_t sy = svld1_u8(first16, b + 16);
  use("SVE", svaddv_u8(first16, sx));
#endif
#if defined(__ARM_FEATURE_SVE2)
  use("SVE2", svaddv_u8(first16, svhadd_u8_x(first16, sx, sy)));
#endif
#if defined(__ARM_FEATURE_SVE2_AES)
  use("SVE2_AES", sveorv_u8(first16, svaesimc_u8(svaesmc_u8(svaesd_u8(
                                         svaese_u8(sx, sy), svdup_n_u8(0))))));
#endif
#if defined(__ARM_FEATURE_SVE_MATMUL_INT8)
  int32_t sve_matrix[4];
  svst1_s32(svwhilelt_b32(0, 4), sve_matrix,
            svmmla_s32(svdup_n_s32(0), svreinterpret_s8_u8(sx),
                       svreinterpret_s8_u8(sy)));
  use("SVE_MATMUL_INT8", Pack(sve_matrix));
#endif
  return n;
}

}  // namespace ZEM_TARGET_NAMESPACE
}  // namespace zem_test
