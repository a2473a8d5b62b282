// DotI8: every variant the processor supports against a scalar reference,
// and the variant the table dispatches to. Usage: dot_i8_test [TARGET_NAME]
// with the target the table must choose on this processor (after
// ZEM_DISABLE_TARGETS, which the test applies like the demo does).

#include "examples/dot_i8.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "zem/dispatch.h"
#include "zem/target_detect.h"

namespace {

using dot_example::DotI8;
using dot_example::DotI8Table;

const char* expected_name = nullptr;

int32_t Reference(const int8_t* a, const int8_t* b, size_t n) {
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += int64_t{a[i]} * b[i];
  return static_cast<int32_t>(static_cast<uint32_t>(sum));
}

// The longest scalable vector (2048 bits); the shorter ones divide it.
constexpr size_t kMaxVectorBytes = 256;
constexpr size_t kMaxShortLength = 3 * kMaxVectorBytes + 1;

std::vector<int8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int8_t> v(n);
  for (int8_t& x : v) x = static_cast<int8_t>(rng());
  return v;
}

// Runs `check` on every variant that the processor and the table support
// (the dispatched one each time), and checks that all of them ran.
template <typename Check>
void ForEachVariant(Check&& check) {
  int64_t ran = 0;
  zem::ForEachSupportedVariant<DotI8Table>([&](int64_t target) {
    SCOPED_TRACE(std::string("variant ") + zem::NameOfTarget(target));
    ASSERT_EQ(DotI8Table::Target(), target);
    check();
    ran |= target;
  });
  EXPECT_EQ(ran, zem::SupportedTargets() & DotI8Table::kTargets);
}

TEST(DotI8, EveryLengthAndMisalignedStarts) {
  // Room for the longest case at the largest offset.
  const std::vector<int8_t> a = Random(kMaxShortLength + 64, 1);
  const std::vector<int8_t> b = Random(kMaxShortLength + 64, 2);
  const size_t offsets[][2] = {{0, 0}, {1, 3}, {15, 7}, {33, 63}};
  ForEachVariant([&] {
    for (const auto& o : offsets) {
      for (size_t n = 0; n <= kMaxShortLength; ++n) {
        const int8_t* pa = a.data() + o[0];
        const int8_t* pb = b.data() + o[1];
        ASSERT_EQ(DotI8(pa, pb, n), Reference(pa, pb, n))
            << "n=" << n << " offsets " << o[0] << "," << o[1];
      }
    }
  });
}

TEST(DotI8, ExtremeValues) {
  const std::vector<int8_t> min(kMaxShortLength, -128);
  const std::vector<int8_t> max(kMaxShortLength, 127);
  ForEachVariant([&] {
    for (size_t n = 0; n <= kMaxShortLength; ++n) {
      ASSERT_EQ(DotI8(min.data(), min.data(), n), 16384 * int32_t(n)) << n;
      ASSERT_EQ(DotI8(min.data(), max.data(), n), -16256 * int32_t(n)) << n;
    }
  });
}

// Long enough that every 32-bit lane accumulates many products; the all
// -128 sum (2^34) wraps, and all variants wrap alike.
TEST(DotI8, LongArrays) {
  constexpr size_t kLong = (size_t{1} << 20) + 5;
  const std::vector<int8_t> a = Random(kLong, 3), b = Random(kLong, 4);
  const std::vector<int8_t> min(kLong, -128);
  const int32_t expected = Reference(a.data(), b.data(), kLong);
  const int32_t expected_min = Reference(min.data(), min.data(), kLong);
  EXPECT_EQ(expected_min, 16384 * 5);  // 2^34 wrapped away
  ForEachVariant([&] {
    EXPECT_EQ(DotI8(a.data(), b.data(), kLong), expected);
    EXPECT_EQ(DotI8(min.data(), min.data(), kLong), expected_min);
  });
}

TEST(DotI8, DispatchesTheExpectedVariant) {
  if (expected_name == nullptr) GTEST_SKIP() << "no expected variant given";
  EXPECT_STREQ(zem::NameOfTarget(DotI8Table::Target()), expected_name)
      << std::hex << "supported 0x" << zem::SupportedTargets();
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc == 2) expected_name = argv[1];
  zem::DisableTargetsFromEnvironment();
  return RUN_ALL_TESTS();
}
