/* arm_neon.h for the variants of targets with AES that GCC before 13
   compiles (zem_add_target_variants puts this directory first on their
   system include path; it is the compiler's arm_neon.h, with six intrinsics
   declared again).

   GCC 12's arm_neon.h declares the AES intrinsics (vaeseq_u8, vaesdq_u8,
   vaesmcq_u8, vaesimcq_u8) and the 64-bit polynomial multiplies (vmull_p64,
   vmull_high_p64) for +crypto, which is +aes with SHA-1 and SHA-256 too:
   code compiled for +aes defines __ARM_FEATURE_AES, but those always-inline
   functions do not inline into it ("target specific option mismatch").
   Enabling +crypto instead would also let the SHA intrinsics compile, whose
   instructions detection does not check. So the header is included under
   other names for these six, and they are declared here as GCC declares
   them, for +aes: the same built-in functions, which +aes alone compiles. */
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13 && \
    defined(__ARM_FEATURE_AES) && !defined(ZEM_GCC12_AES_ARM_NEON_H_)
#define ZEM_GCC12_AES_ARM_NEON_H_

#define vaeseq_u8 zem_crypto_vaeseq_u8
#define vaesdq_u8 zem_crypto_vaesdq_u8
#define vaesmcq_u8 zem_crypto_vaesmcq_u8
#define vaesimcq_u8 zem_crypto_vaesimcq_u8
#define vmull_p64 zem_crypto_vmull_p64
#define vmull_high_p64 zem_crypto_vmull_high_p64
#include_next <arm_neon.h>
#undef vaeseq_u8
#undef vaesdq_u8
#undef vaesmcq_u8
#undef vaesimcq_u8
#undef vmull_p64
#undef vmull_high_p64

#define ZEM_GCC12_AES_INTRINSIC \
  __extension__ extern __inline \
      __attribute__((__always_inline__, __gnu_inline__, __artificial__))

ZEM_GCC12_AES_INTRINSIC uint8x16_t vaeseq_u8(uint8x16_t data, uint8x16_t key) {
  return __builtin_aarch64_crypto_aesev16qi_uuu(data, key);
}

ZEM_GCC12_AES_INTRINSIC uint8x16_t vaesdq_u8(uint8x16_t data, uint8x16_t key) {
  return __builtin_aarch64_crypto_aesdv16qi_uuu(data, key);
}

ZEM_GCC12_AES_INTRINSIC uint8x16_t vaesmcq_u8(uint8x16_t data) {
  return __builtin_aarch64_crypto_aesmcv16qi_uu(data);
}

ZEM_GCC12_AES_INTRINSIC uint8x16_t vaesimcq_u8(uint8x16_t data) {
  return __builtin_aarch64_crypto_aesimcv16qi_uu(data);
}

ZEM_GCC12_AES_INTRINSIC poly128_t vmull_p64(poly64_t a, poly64_t b) {
  return __builtin_aarch64_crypto_pmulldi_ppp(a, b);
}

ZEM_GCC12_AES_INTRINSIC poly128_t vmull_high_p64(poly64x2_t a, poly64x2_t b) {
  return __builtin_aarch64_crypto_pmullv2di_ppp(a, b);
}

#undef ZEM_GCC12_AES_INTRINSIC

#else
#include_next <arm_neon.h>
#endif
