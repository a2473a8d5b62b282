// zem_add_target_variants compiled the probe once per target. Every variant
// whose target this processor supports must have the definitions naming the
// target, the macros of exactly the targets whose code it can also run, and
// exactly the instruction-set features the flag table lists for it (no
// fewer, or the variant cannot use them; no more, or it may fault on a
// processor that has the target): the intrinsics of each compile there and
// compute here what the test computes without them.
// Usage: target_variants_test [SUPPORTED] (hex): the targets this processor
// model supports, every one of which is then checked.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/target_variant_probe.h"
#include "zem/target_detect.h"

namespace zem_test {
namespace {

int64_t expected_supported = 0;

struct Expected {
  VariantProbe (*probe)(const uint8_t*, uint64_t*);
  int64_t target;
  const char* name;
  int sve_bits;
  int64_t macros;
};

using namespace zem;  // the kTarget constants, in the table below

// clang-format off
const Expected kExpected[] = {
  {&N_Scalable2Bytes16::Probe, kTargetScalable2Bytes16, "Scalable2Bytes16",
   128, kTargetScalable2Bytes16 | kTargetScalable2 | kTargetScalable |
            kTargetAdvSimdAes | kTargetAdvSimd},
  {&N_ScalableBytes32::Probe, kTargetScalableBytes32, "ScalableBytes32", 256,
   kTargetScalableBytes32 | kTargetScalable | kTargetAdvSimd},
  {&N_Scalable2::Probe, kTargetScalable2, "Scalable2", 0,
   kTargetScalable2 | kTargetScalable | kTargetAdvSimdAes | kTargetAdvSimd},
  {&N_Scalable::Probe, kTargetScalable, "Scalable", 0,
   kTargetScalable | kTargetAdvSimd},
  {&N_AdvSimdDotBf16::Probe, kTargetAdvSimdDotBf16, "AdvSimdDotBf16", 0,
   kTargetAdvSimdDotBf16 | kTargetAdvSimdAes | kTargetAdvSimd},
  {&N_AdvSimdAes::Probe, kTargetAdvSimdAes, "AdvSimdAes", 0,
   kTargetAdvSimdAes | kTargetAdvSimd},
  {&N_AdvSimd::Probe, kTargetAdvSimd, "AdvSimd", 0, kTargetAdvSimd},
  {&N_Fallback::Probe, kTargetFallback, "Fallback", 0, kTargetFallback},
  {&N_FallbackLast::Probe, kTargetFallbackLast, "FallbackLast", 0,
   kTargetFallbackLast},
};
// clang-format on

constexpr uint64_t kCounter = 1000;

uint64_t Load64(const uint8_t* b) {
  uint64_t word;
  memcpy(&word, b, sizeof(word));
  return word;
}

uint64_t Crc32(const uint8_t* b) {
  uint32_t crc = ~0u;
  for (int i = 0; i < 8; ++i) {
    crc ^= b[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xEDB88320u & -(crc & 1));
  }
  return ~crc;
}

uint64_t Qrdmx(const uint8_t* b) {
  int64_t sum = 0;
  for (int i = 0; i < 8; ++i) {
    sum += (b[i] << 8) + ((512 * b[8 + i] * b[16 + i] + 32768) >> 16);
  }
  return static_cast<uint64_t>(sum);
}

// AESE, AESD, AESMC, AESIMC undo each other: x ^ y; then the carry-less
// product of the first two 64-bit words.
uint64_t Aes(const uint8_t* b) {
  uint64_t low = 0, high = 0;
  const uint64_t a = Load64(b), c = Load64(b + 8);
  for (int i = 0; i < 64; ++i) {
    if ((c >> i) & 1) {
      low ^= a << i;
      if (i != 0) high ^= a >> (64 - i);
    }
  }
  return (Load64(b) ^ Load64(b + 16)) ^ (Load64(b + 8) ^ Load64(b + 24)) ^ low ^
         high;
}

uint64_t Products(const uint8_t* b, int n, int offset) {
  uint64_t sum = 0;
  for (int i = 0; i < n; ++i) sum += b[i] * b[offset + i];
  return sum;
}

uint64_t Fp16(const uint8_t* b, int n) {
  uint64_t sum = 0;
  for (int i = 0; i < n; ++i) sum += b[i] + b[i] * b[i];
  return sum;
}

uint64_t Bf16Convert(const uint8_t* b) {
  const float f = b[2] + 0.5f;
  uint32_t bits;
  memcpy(&bits, &f, sizeof(bits));
  return bits >> 16;
}

// A 2x8 matrix times the transpose of another, the four sums packed.
uint64_t MatMul(const uint8_t* b) {
  uint64_t packed = 0;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      uint64_t sum = 0;
      for (int k = 0; k < 8; ++k) sum += b[8 * i + k] * b[16 + 8 * j + k];
      packed |= sum << (16 * (2 * i + j));
    }
  }
  return packed;
}

uint64_t Sve(const uint8_t* b) {
  uint64_t sum = 0;
  for (int i = 0; i < 16; ++i) sum += b[i];
  return sum;
}

uint64_t Sve2(const uint8_t* b) {
  uint64_t sum = 0;
  for (int i = 0; i < 16; ++i) sum += (b[i] + b[16 + i]) >> 1;
  return sum;
}

uint64_t Sve2Aes(const uint8_t* b) {
  uint8_t x = 0;
  for (int i = 0; i < 16; ++i) x ^= b[i] ^ b[16 + i];
  return x;
}

// What each feature's use computes, without the feature.
uint64_t Reference(const std::string& feature, const uint8_t* b) {
  if (feature == "CRC32") return Crc32(b);
  if (feature == "ATOMICS") return 2 * kCounter + b[0];
  if (feature == "QRDMX") return Qrdmx(b);
  if (feature == "FP16_SCALAR_ARITHMETIC") return b[0] + b[1] * b[1];
  if (feature == "FP16_VECTOR_ARITHMETIC") return Fp16(b, 8);
  if (feature == "AES") return Aes(b);
  if (feature == "DOTPROD") return Products(b, 16, 16);
  if (feature == "BF16_VECTOR_ARITHMETIC") return Products(b, 8, 8);
  if (feature == "BF16_SCALAR_ARITHMETIC") return Bf16Convert(b);
  if (feature == "MATMUL_INT8" || feature == "SVE_MATMUL_INT8") {
    return MatMul(b);
  }
  if (feature == "SVE") return Sve(b);
  if (feature == "SVE2") return Sve2(b);
  if (feature == "SVE2_AES") return Sve2Aes(b);
  ADD_FAILURE() << "no reference for " << feature;
  return 0;
}

std::set<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> words;
  for (std::string word; in >> word;) words.insert(word);
  return words;
}

TEST(TargetVariants, EachSupportedVariantIsBuiltForItsTarget) {
  const int64_t detected = DetectedTargets();
  if (expected_supported != 0) {
    ASSERT_EQ(detected, expected_supported)
        << std::hex << "detected 0x" << detected << ", expected 0x"
        << expected_supported;
  }
  uint8_t bytes[kInputBytes];
  for (int i = 0; i < kInputBytes; ++i) bytes[i] = (i * 7 + 3) % 32;
  std::string checked;
  for (const Expected& e : kExpected) {
    if ((detected & e.target) == 0) continue;
    SCOPED_TRACE(e.name);
    uint64_t counter = kCounter;
    const VariantProbe p = e.probe(bytes, &counter);
    EXPECT_EQ(p.target, e.target);
    EXPECT_EQ(std::string(p.name), e.name);
    EXPECT_EQ(p.sve_bits, e.sve_bits);
    EXPECT_EQ(p.macros, e.macros)
        << std::hex << "macros 0x" << p.macros << ", expected 0x" << e.macros;
    std::string used;
    for (int i = 0; i < p.num_uses; ++i) {
      used += std::string(" ") + p.uses[i].feature;
      EXPECT_EQ(p.uses[i].value, Reference(p.uses[i].feature, bytes))
          << p.uses[i].feature;
    }
    EXPECT_EQ(Words(used), Words(p.table == std::string("-") ? "" : p.table))
        << "the compiler's macros announced" << used << "; the table lists "
        << p.table;
    checked += std::string(" ") + e.name + " (" + std::to_string(p.num_uses) +
               " features)";
  }
  printf("checked:%s\n", checked.c_str());
}

}  // namespace
}  // namespace zem_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) zem_test::expected_supported = strtoll(argv[1], nullptr, 16);
  return RUN_ALL_TESTS();
}
