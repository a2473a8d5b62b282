/*
 * Pins down the exact text produced for single lane values and for arrays of lanes. The value
 * tests wrap raw bytes in a Lane, pair them with a TypeInfo and compare what ToString writes, by
 * way of ExpectFormats and Format. The array tests go through Printed, which captures standard
 * error while PrintArray writes a header and a window of lanes. That text combines a type name
 * with formatted values, so a change of value format shows in both groups. The death tests cover
 * 16-byte lanes with a flag set, which end the process instead of being formatted.
 */
#include "zem/print.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

#include "zem/error_report.h"

namespace {

using zem::detail::PrintArray;
using zem::detail::ToString;
using zem::detail::TypeInfo;
using zem::detail::TypeName;

// Lane types: size, is_float, is_signed, is_bf16.
constexpr TypeInfo kU8{1, false, false, false};
constexpr TypeInfo kI8{1, false, true, false};
constexpr TypeInfo kU16{2, false, false, false};
constexpr TypeInfo kI16{2, false, true, false};
constexpr TypeInfo kF16{2, true, false, false};
// With is_float and is_signed both clear, TypeName calls this type "u16", yet ToString prints its
// values as floating point. The "b" array in LaneTypesAndStrides expects both at once.
constexpr TypeInfo kBF16{2, false, false, true};
constexpr TypeInfo kU32{4, false, false, false};
constexpr TypeInfo kI32{4, false, true, false};
constexpr TypeInfo kF32{4, true, false, false};
constexpr TypeInfo kU64{8, false, false, false};
constexpr TypeInfo kI64{8, false, true, false};
constexpr TypeInfo kF64{8, true, false, false};
constexpr TypeInfo kU128{16, false, false, false};

// The letter is chosen in the order float, signed, unsigned, and is_bf16 has no say in it. The
// number is the size times 8, so 3 bytes give "u24". The lane count is left out for exactly one
// lane, while zero lanes still give "x0".
TEST(TypeNameTest, Names) {
  struct Case {
    TypeInfo info;
    size_t num_lanes;
    const char* expected;
  } cases[] = {
      {kF32, 1, "f32"},
      {kF64, 2, "f64x2"},
      {kI16, 8, "i16x8"},
      {kU8, 16, "u8x16"},
      {kU8, 0, "u8x0"},
      {kI8, 1, "i8"},
      {kU128, 1, "u128"},
      {kU64, 256, "u64x256"},
      {{2, true, false, true}, 1, "f16"},   // bfloat16 named by its flags
      {{2, false, false, true}, 1, "u16"},  // only is_bf16 set
      {{2, false, true, true}, 4, "i16x4"},
      {{4, true, true, false}, 4, "f32x4"},  // float wins over signed
      {{3, false, false, false}, 5, "u24x5"},
  };
  for (const Case& c : cases) {
    char out[64];
    // The non-zero fill means the terminator has to come from TypeName; in a zeroed buffer a
    // missing one would go unnoticed.
    memset(out, '#', sizeof(out));
    TypeName(c.info, c.num_lanes, out);
    EXPECT_STREQ(out, c.expected);
  }
}

// A lane value given as its little-endian bytes.
struct Lane {
  // Zeroed, so that bytes beyond the stored value are defined whatever size the TypeInfo asks to
  // be read.
  unsigned char bytes[16] = {};
  template <typename T>
  static Lane Of(T value) {
    static_assert(sizeof(T) <= 16, "lane too large");
    Lane lane;
    // The argument's type decides how many bytes are filled: 1.0f fills four and 1.0 fills eight,
    // so it has to match the size in the TypeInfo used with it.
    memcpy(lane.bytes, &value, sizeof(T));
    return lane;
  }
  // Takes the halves in printing order but stores the lower one first: Of128(2, 1) puts 1 in bytes
  // 0 to 7 and 2 in bytes 8 to 15, and prints as 2, underscore, 1.
  static Lane Of128(uint64_t upper, uint64_t lower) {
    Lane lane;
    memcpy(lane.bytes, &lower, 8);
    memcpy(lane.bytes + 8, &upper, 8);
    return lane;
  }
};

// The next representable value towards zero of a positive `x`.
template <typename Real>
Real NextBelow(Real x) {
  using Bits = std::conditional_t<sizeof(Real) == 4, uint32_t, uint64_t>;
  Bits bits;
  memcpy(&bits, &x, sizeof(x));
  // Positive IEEE values sort in the same order as their bit patterns read as integers, so
  // subtracting one gives the neighbour below. Zero must not be passed: its pattern would wrap to
  // all ones, which is a NaN.
  --bits;
  memcpy(&x, &bits, sizeof(x));
  return x;
}

// Building from bits gives control over encodings that literals don't pin down, such as the sign
// of a NaN. The copy avoids reading an object through a pointer of another type.
double FromBits64(uint64_t bits) {
  double x;
  memcpy(&x, &bits, 8);
  return x;
}

float FromBits32(uint32_t bits) {
  float x;
  memcpy(&x, &bits, 4);
  return x;
}

// The bytes and `info` need to agree in width but not in signedness: an uint8_t of 0xFF under kI8
// is expected as "-1".
struct ValueCase {
  TypeInfo info;
  Lane lane;
  std::string expected;
};

// Checks for a terminator before building the string. The expectation doesn't stop the test, so
// strnlen bounds the read and a missing terminator yields a 100-character mismatch instead of a
// read past the buffer.
std::string Format(const TypeInfo& info, const Lane& lane) {
  char out[100];
  memset(out, '#', sizeof(out));
  ToString(info, lane.bytes, out);
  EXPECT_NE(memchr(out, '\0', sizeof(out)), nullptr) << "not terminated";
  return std::string(out, strnlen(out, sizeof(out)));
}

void ExpectFormats(const std::vector<ValueCase>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const ValueCase& c = cases[i];
    EXPECT_EQ(Format(c.info, c.lane), c.expected) << "case " << i;
  }
}

// The size picks the notation, and is_signed matters just at one and four bytes. The byte 0x80 is
// 128 - 256 = -128 under kI8, whereas an int16_t of -1 still prints as 0xFFFF.
TEST(ToStringTest, Integers) {
  ExpectFormats({
      // One byte: signed decimal, otherwise upper-case hex, float ignored.
      {kI8, Lane::Of<uint8_t>(0xFF), "-1"},
      {kI8, Lane::Of<uint8_t>(0x80), "-128"},
      {kI8, Lane::Of<uint8_t>(0x7F), "127"},
      {kU8, Lane::Of<uint8_t>(0xFF), "0xFF"},
      {kU8, Lane::Of<uint8_t>(0x0A), "0x0A"},
      {{1, true, false, false}, Lane::Of<uint8_t>(0xAB), "0xAB"},
      {{1, true, true, false}, Lane::Of<uint8_t>(0xFE), "-2"},
      {{1, false, false, true}, Lane::Of<uint8_t>(0x3F), "0x3F"},
      // Two bytes: upper-case hex whatever the sign.
      {kU16, Lane::Of<uint16_t>(0xFFFF), "0xFFFF"},
      {kI16, Lane::Of<uint16_t>(0xFFFF), "0xFFFF"},
      {kU16, Lane::Of<uint16_t>(0x00AB), "0x00AB"},
      // Four bytes: signed or unsigned decimal.
      {kI32, Lane::Of<int32_t>(-5), "-5"},
      {kI32, Lane::Of<int32_t>(INT32_MIN), "-2147483648"},
      {kU32, Lane::Of<uint32_t>(4294967295u), "4294967295"},
      {kU32, Lane::Of<uint32_t>(0), "0"},
      {{4, false, false, true}, Lane::Of<int32_t>(-1), "4294967295"},
      // Eight bytes: lower-case hex, upper word first, whatever the sign.
      {kU64, Lane::Of<uint64_t>(0x0123456789ABCDEF), "0x0123456789abcdef"},
      {kI64, Lane::Of<int64_t>(-1), "0xffffffffffffffff"},
      {kU64, Lane::Of<uint64_t>(1), "0x0000000000000001"},
      // Sixteen bytes: upper half, underscore, lower half.
      {kU128, Lane::Of128(2, 1), "0x0000000000000002_0000000000000001"},
      {kU128, Lane::Of128(0x0011223344556677, 0x8899AABBCCDDEEFF),
       "0x0011223344556677_8899aabbccddeeff"},
  });
}

// When is_bf16 and is_float are both set, bfloat16 wins, the reverse of TypeName's choice: 0x3FC0
// is 1.5 as bfloat16 but would be 1.9375 as binary16. The subnormal 0x0155 is 341 * 2^-24, about
// 2.0325E-05. Zero lies below the threshold, so it takes exponent notation.
TEST(ToStringTest, HalfPrecision) {
  ExpectFormats({
      // bfloat16: below 0.001 in exponent notation with 3 digits.
      {kBF16, Lane::Of<uint16_t>(0x3FC0), "1.500"},
      {kBF16, Lane::Of<uint16_t>(0x0000), "0.000E+00"},
      {kBF16, Lane::Of<uint16_t>(0x8000), "-0.000E+00"},
      {kBF16, Lane::Of<uint16_t>(0x3A83), "9.995E-04"},  // just below 0.001
      {kBF16, Lane::Of<uint16_t>(0x3A84), "0.001"},      // just above
      {kBF16, Lane::Of<uint16_t>(0xC2F7), "-123.500"},
      {kBF16, Lane::Of<uint16_t>(0x7F80), "inf"},
      {kBF16, Lane::Of<uint16_t>(0xFF80), "-inf"},
      {kBF16, Lane::Of<uint16_t>(0x7FC0), "nan"},
      {kBF16, Lane::Of<uint16_t>(0xFFC0), "-nan"},
      {{2, true, true, true}, Lane::Of<uint16_t>(0x3FC0), "1.500"},
      // binary16: below 0.0001 in exponent notation with 4 digits; exact
      // for subnormals.
      {kF16, Lane::Of<uint16_t>(0x3C00), "1.0000"},
      {kF16, Lane::Of<uint16_t>(0xC000), "-2.0000"},
      {kF16, Lane::Of<uint16_t>(0x3555), "0.3333"},
      {kF16, Lane::Of<uint16_t>(0x7BFF), "65504.0000"},
      {kF16, Lane::Of<uint16_t>(0x0001), "5.9605E-08"},  // smallest
      {kF16, Lane::Of<uint16_t>(0x8001), "-5.9605E-08"},
      {kF16, Lane::Of<uint16_t>(0x0155), "2.0325E-05"},  // subnormal
      {kF16, Lane::Of<uint16_t>(0x03FF), "6.0976E-05"},  // largest subnormal
      {kF16, Lane::Of<uint16_t>(0x0400), "6.1035E-05"},  // smallest normal
      {kF16, Lane::Of<uint16_t>(0x068D), "9.9957E-05"},  // just below 1e-4
      {kF16, Lane::Of<uint16_t>(0x068E), "0.0001"},      // just above
      {kF16, Lane::Of<uint16_t>(0x0000), "0.0000E+00"},
      {kF16, Lane::Of<uint16_t>(0x7C00), "inf"},
      {kF16, Lane::Of<uint16_t>(0xFC00), "-inf"},
      {kF16, Lane::Of<uint16_t>(0x7E00), "nan"},
      {kF16, Lane::Of<uint16_t>(0xFE01), "-nan"},
      {{2, true, true, false}, Lane::Of<uint16_t>(0x3C00), "1.0000"},
  });
}

// Single precision shows 9 digits after the point and double 18, with exponent notation for
// magnitudes below 1e-6 and 1e-9. In fixed notation 1e100 has 101 digits before the point, so its
// last two digits and the whole fraction don't fit and the text ends without a mark.
TEST(ToStringTest, SingleAndDoublePrecision) {
  const float inf32 = FromBits32(0x7F800000);
  const double inf64 = FromBits64(0x7FF0000000000000);
  ExpectFormats({
      {kF32, Lane::Of(1.0f), "1.000000000"},
      {kF32, Lane::Of(-2.5f), "-2.500000000"},
      {kF32, Lane::Of(1e-7f), "1.000000012E-07"},
      // The threshold is the float nearest 1e-6, compared in single
      // precision: that float itself is not below it, the next lower is.
      {kF32, Lane::Of(1e-6f), "0.000001000"},
      {kF32, Lane::Of(-1e-6f), "-0.000001000"},
      {kF32, Lane::Of(NextBelow(1e-6f)), "9.999998838E-07"},
      {kF32, Lane::Of(0.0f), "0.000000000E+00"},
      {kF32, Lane::Of(-0.0f), "-0.000000000E+00"},
      {kF32, Lane::Of(FromBits32(1)), "1.401298464E-45"},
      {kF32, Lane::Of(FromBits32(0x7F7FFFFF)),
       "340282346638528859811704183484516925440.000000000"},
      {kF32, Lane::Of(inf32), "inf"},
      {kF32, Lane::Of(-inf32), "-inf"},
      {kF32, Lane::Of(FromBits32(0x7FC00000)), "nan"},
      {kF32, Lane::Of(FromBits32(0xFFC00000)), "-nan"},
      {{4, true, true, true}, Lane::Of(0.5f), "0.500000000"},
      {kF64, Lane::Of(0.0), "0.000000000000000000E+00"},
      {kF64, Lane::Of(1e-10), "1.000000000000000036E-10"},
      {kF64, Lane::Of(1e-9), "0.000000001000000000"},
      {kF64, Lane::Of(NextBelow(1e-9)), "9.999999999999998555E-10"},
      {kF64, Lane::Of(-1.5), "-1.500000000000000000"},
      {kF64, Lane::Of(inf64), "inf"},
      {kF64, Lane::Of(-inf64), "-inf"},
      {kF64, Lane::Of(FromBits64(0x7FF8000000000000)), "nan"},
      {kF64, Lane::Of(FromBits64(0xFFF8000000000000)), "-nan"},
      // Fixed notation, cut to the buffer's 99 characters.
      {kF64, Lane::Of(1e100),
       "10000000000000000159028911097599180468360808563945281389781327557747"
       "8387721703810608134699858568151"},
      {{8, true, true, true}, Lane::Of(2.0), "2.000000000000000000"},
  });
}

// For a size without a format not even a terminator is written, so a caller that may pass one has
// to initialise the buffer first. Size 16 is absent here because it has a format, and aborts when
// flags are set.
TEST(ToStringTest, OtherSizesLeaveOutputAlone) {
  for (size_t size :
       {size_t{0}, size_t{3}, size_t{5}, size_t{12}, size_t{32}, SIZE_MAX}) {
    for (bool flag : {false, true}) {
      char out[100] = "previous";
      const Lane lane = Lane::Of<uint64_t>(0x4142434445464748);
      ToString({size, flag, flag, flag}, lane.bytes, out);
      EXPECT_STREQ(out, "previous") << size;
    }
  }
}

// Output of PrintArray, captured from standard error.
std::string Printed(const TypeInfo& info, const char* label, const void* lanes,
                    size_t num_lanes, size_t focus_lane, size_t max_shown) {
  // GoogleTest allows one capture of standard error at a time, so each start has to be paired with
  // the matching read before the next call.
  testing::internal::CaptureStderr();
  PrintArray(info, label, lanes, num_lanes, focus_lane, max_shown);
  return testing::internal::GetCapturedStderr();
}

// The window starts two lanes before the focus, but not below 0, and max_shown counts from that
// start. With focus 3 and max_shown 2 it covers lanes 1 and 2, so the focused lane itself isn't
// printed.
TEST(PrintArrayTest, Windows) {
  const int32_t sums[4] = {10, -20, 30, 40};
  struct Case {
    // Two extremes traced: start 1 plus SIZE_MAX wraps to 0, which must not be taken for an empty
    // window. A focus of 2^63 - 1 gives start 2^63 - 3, whose low 32 bits read as the int -3 in
    // the header, while the bounds check still sees the large value.
    size_t num_lanes, focus_lane, max_shown;
    const char* expected;
  } cases[] = {
      {4, 3, 2, "i32x4 sum [1+ ->]:\n  -20,30,\n"},
      {4, 0, 2, "i32x4 sum [0+ ->]:\n  10,-20,\n"},
      {4, 1, 2, "i32x4 sum [0+ ->]:\n  10,-20,\n"},
      {4, 2, 2, "i32x4 sum [0+ ->]:\n  10,-20,\n"},
      {4, 3, 1, "i32x4 sum [1+ ->]:\n  -20,\n"},
      {4, 5, 9, "i32x4 sum [3+ ->]:\n  40,\n"},
      // More lanes asked for than are left: up to the last lane, also when
      // start + max_shown wraps around.
      {4, 3, 100, "i32x4 sum [1+ ->]:\n  -20,30,40,\n"},
      {4, 0, SIZE_MAX, "i32x4 sum [0+ ->]:\n  10,-20,30,40,\n"},
      {4, 3, SIZE_MAX, "i32x4 sum [1+ ->]:\n  -20,30,40,\n"},
      {4, 4, SIZE_MAX - 1, "i32x4 sum [2+ ->]:\n  30,40,\n"},
      {3, 3, 4, "i32x3 sum [1+ ->]:\n  -20,30,\n"},
      // Empty windows.
      {4, 3, 0, "i32x4 sum [1+ ->]:\n  (out of bounds)\n"},
      {4, 6, 1, "i32x4 sum [4+ ->]:\n  (out of bounds)\n"},
      {4, 6, SIZE_MAX, "i32x4 sum [4+ ->]:\n  (out of bounds)\n"},
      {0, 0, 4, "i32x0 sum [0+ ->]:\n  (out of bounds)\n"},
      {1, 0, 0, "i32 sum [0+ ->]:\n  (out of bounds)\n"},
      // A focus of 2^63 or more counts as negative: the window starts at 0.
      {4, size_t{1} << 63, 2, "i32x4 sum [0+ ->]:\n  10,-20,\n"},
      {4, SIZE_MAX, 4, "i32x4 sum [0+ ->]:\n  10,-20,30,40,\n"},
      // The start is printed as an int.
      {4, (size_t{1} << 63) - 1, 4, "i32x4 sum [-3+ ->]:\n  (out of bounds)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        Printed(kI32, "sum", sums, c.num_lanes, c.focus_lane, c.max_shown),
        c.expected)
        << c.num_lanes << " lanes, focus " << c.focus_lane << ", max "
        << c.max_shown;
  }
}

TEST(PrintArrayTest, FocusPastTheEnd) {
  uint8_t bytes[16];
  // Multiplying by 17 repeats the index in both hex digits, so lane 13 prints as 0xDD and a wrong
  // offset is easy to spot. Focus 15 starts at 13 and finds three lanes of the four asked for;
  // focus 20 starts at 18, beyond the last lane.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(Printed(kU8, "v", bytes, 16, 20, 4),
            "u8x16 v [18+ ->]:\n  (out of bounds)\n");
  EXPECT_EQ(Printed(kU8, "v", bytes, 16, 15, 4),
            "u8x16 v [13+ ->]:\n  0xDD,0xEE,0xFF,\n");
}

TEST(PrintArrayTest, LaneTypesAndStrides) {
  // Focus 6 starts at lane 4, so the expected values come out right only if the start is scaled by
  // the lane size: 4 lanes of 4 bytes, or byte 16.
  const float f32[16] = {0.0f, 1.0f, 2.0f, 3.0f, 4.5f, -5.0f, 6.0f, 7.0f,
                         8.0f, 9.0f, 10.f, 11.f, 12.f, 13.f,  14.f, 15.f};
  EXPECT_EQ(Printed(kF32, "x", f32, 16, 6, 3),
            "f32x16 x [4+ ->]:\n  4.500000000,-5.000000000,6.000000000,\n");
  const uint16_t bf16[3] = {0x3FC0, 0x0000, 0xC000};
  EXPECT_EQ(Printed(kBF16, "b", bf16, 3, 0, 3),
            "u16x3 b [0+ ->]:\n  1.500,0.000E+00,-2.000,\n");
  // Notation is chosen per lane, not per array: 1e-10 is below the 1e-9 threshold and 0.25 isn't.
  const double f64[2] = {1e-10, 0.25};
  EXPECT_EQ(Printed(kF64, "d", f64, 2, 0, 2),
            "f64x2 d [0+ ->]:\n  1.000000000000000036E-10,"
            "0.250000000000000000,\n");
  const uint64_t u128[4] = {1, 2, 3, 4};  // two lanes, lower half first
  EXPECT_EQ(Printed(kU128, "w", u128, 2, 0, 2),
            "u128x2 w [0+ ->]:\n  0x0000000000000002_0000000000000001,"
            "0x0000000000000004_0000000000000003,\n");
  const uint64_t u64[3] = {0xA, 0xB, 0xC};
  EXPECT_EQ(Printed(kI64, "q", u64, 3, 4, 1),
            "i64x3 q [2+ ->]:\n  0x000000000000000c,\n");
}

// Size 3 has a name but no format, so each lane contributes just its comma. This relies on
// PrintArray handing ToString a buffer that already holds an empty string.
TEST(PrintArrayTest, UnformattedLaneSizePrintsEmptyValues) {
  const unsigned char bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(Printed({3, false, false, false}, "odd", bytes, 3, 0, 3),
            "u24x3 odd [0+ ->]:\n  ,,,\n");
}

// Writes to standard error because that is what EXPECT_DEATH matches. It returns normally, and the
// process is still expected to end afterwards. It is installed inside the death statement, which
// runs in a child process, so the handler of the other tests stays as it was.
void ReportFile(const char* file, int, const char*) {
  fprintf(stderr, "reported from %s\n", file);
}

TEST(PrintArrayDeathTest, FlaggedSixteenByteLaneEndsProcess) {
  const uint64_t lanes[2] = {1, 2};
  // Used as a regular expression, hence the escaped dots; the line number is left open so that
  // edits to print.cc don't break the match.
  const std::string message =
      "Abort at print\\.cc:[0-9]+: Assert !info\\.is_float && "
      "!info\\.is_signed && !info\\.is_bf16: \n";
  const TypeInfo flagged[] = {{16, true, false, false},
                              {16, false, true, false},
                              {16, false, false, true}};
  for (const TypeInfo& info : flagged) {
    char name[64];
    TypeName(info, 1, name);
    // PrintArray writes its header and indent before formatting the first lane, so both precede
    // the abort line. ToString alone prints nothing first, and its pattern starts at the message.
    EXPECT_DEATH(PrintArray(info, "v", lanes, 1, 0, 1),
                 "^" + std::string(name) + " v \\[0\\+ ->\\]:\n  " + message);
    char out[100];
    EXPECT_DEATH(ToString(info, lanes, out), "^" + message);
  }
  // The reported file is the printing source itself.
  EXPECT_DEATH(
      {
        zem::SetAbortFunc(&ReportFile);
        char out[100];
        ToString({16, true, true, true}, lanes, out);
      },
      "^reported from [^\n]*zem/print\\.cc\n");
}

}  // namespace
