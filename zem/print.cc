#include "zem/print.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "zem/error_report.h"

namespace zem {
namespace detail {
namespace {

constexpr size_t kTypeNameBytes = 64;
constexpr size_t kValueBytes = 100;

template <typename T>
T Load(const void* from) {
  T value;
  memcpy(&value, from, sizeof(value));
  return value;
}

float FloatFromBits(uint32_t bits) {
  float value;
  memcpy(&value, &bits, sizeof(value));
  return value;
}

// The binary32 with the same value as the binary16 `bits` (every binary16 value
// is exactly representable), built bit by bit: sign, NaN payload and
// subnormals are kept.
uint32_t Binary16ToBinary32Bits(uint16_t bits) {
  const uint32_t sign = static_cast<uint32_t>(bits & 0x8000) << 16;
  const uint32_t exponent = (bits >> 10) & 0x1F;
  uint32_t mantissa = bits & 0x3FF;
  if (exponent == 0x1F) return sign | 0x7F800000 | (mantissa << 13);
  if (exponent != 0) return sign | ((exponent + 112) << 23) | (mantissa << 13);
  if (mantissa == 0) return sign;
  // Subnormal: 2^-14 * mantissa / 1024. Shift the leading one up to the
  // implicit bit position; each shift lowers the exponent by one.
  uint32_t biased = 113;  // binary32 exponent of 2^-14
  while ((mantissa & 0x400) == 0) {
    mantissa <<= 1;
    --biased;
  }
  return sign | (biased << 23) | ((mantissa & 0x3FF) << 13);
}

// Exponent notation below `threshold` in magnitude, else fixed notation.
void FormatReal(double value, double threshold, const char* exponent_format,
                const char* fixed_format, char* out) {
  const bool small = fabs(value) < threshold;
  snprintf(out, kValueBytes, small ? exponent_format : fixed_format, value);
}

}  // namespace

void TypeName(const TypeInfo& info, size_t num_lanes, char* out) {
  const char letter = info.is_float ? 'f' : (info.is_signed ? 'i' : 'u');
  const int bits = static_cast<int>(info.lane_bytes * 8);
  if (num_lanes == 1) {
    snprintf(out, kTypeNameBytes, "%c%d", letter, bits);
  } else {
    snprintf(out, kTypeNameBytes, "%c%dx%d", letter, bits,
             static_cast<int>(num_lanes));
  }
}

void ToString(const TypeInfo& info, const void* value, char* out) {
  const char* bytes = static_cast<const char*>(value);
  switch (info.lane_bytes) {
    case 1:
      if (info.is_signed) {
        snprintf(out, kValueBytes, "%d", Load<int8_t>(bytes));
      } else {
        snprintf(out, kValueBytes, "0x%02X", Load<uint8_t>(bytes));
      }
      return;
    case 2: {
      const uint16_t bits = Load<uint16_t>(bytes);
      if (info.is_bf16) {
        const double real = FloatFromBits(static_cast<uint32_t>(bits) << 16);
        FormatReal(real, 0.001, "%.3E", "%.3f", out);
      } else if (info.is_float) {
        const double real = FloatFromBits(Binary16ToBinary32Bits(bits));
        FormatReal(real, 0.0001, "%.4E", "%.4f", out);
      } else {
        snprintf(out, kValueBytes, "0x%04X", bits);
      }
      return;
    }
    case 4:
      if (info.is_float) {
        // Compared in single precision, against the float nearest 1e-6.
        const float real = Load<float>(bytes);
        const bool small = fabsf(real) < 1e-6f;
        snprintf(out, kValueBytes, small ? "%.9E" : "%.9f",
                 static_cast<double>(real));
      } else if (info.is_signed) {
        snprintf(out, kValueBytes, "%d", Load<int32_t>(bytes));
      } else {
        snprintf(out, kValueBytes, "%u", Load<uint32_t>(bytes));
      }
      return;
    case 8:
      if (info.is_float) {
        FormatReal(Load<double>(bytes), 1e-9, "%.18E", "%.18f", out);
      } else {
        snprintf(out, kValueBytes, "0x%08x%08x", Load<uint32_t>(bytes + 4),
                 Load<uint32_t>(bytes));
      }
      return;
    case 16:
      ZEM_ASSERT(!info.is_float && !info.is_signed && !info.is_bf16);
      snprintf(out, kValueBytes, "0x%08x%08x_%08x%08x",
               Load<uint32_t>(bytes + 12), Load<uint32_t>(bytes + 8),
               Load<uint32_t>(bytes + 4), Load<uint32_t>(bytes));
      return;
    default:
      return;  // not a printable lane size: `out` stays as it was
  }
}

void PrintArray(const TypeInfo& info, const char* label, const void* lanes,
                size_t num_lanes, size_t focus_lane, size_t max_shown) {
  char type_name[kValueBytes];
  TypeName(info, num_lanes, type_name);

  // Two lanes of context before the focus; a focus of 2^63 or more counts as
  // negative and so also starts at 0.
  const size_t start =
      static_cast<int64_t>(focus_lane) <= 2 ? 0 : focus_lane - 2;
  fprintf(stderr, "%s %s [%d+ ->]:\n  ", type_name, label,
          static_cast<int>(start));

  // start + max_shown, at most num_lanes, without wrapping around.
  size_t end = num_lanes;
  if (start < num_lanes && max_shown < num_lanes - start) {
    end = start + max_shown;
  }
  if (start >= end) {
    fputs("(out of bounds)", stderr);
  } else {
    const char* first = static_cast<const char*>(lanes);
    char value[kValueBytes];
    for (size_t i = start; i < end; ++i) {
      value[0] = '\0';  // a lane size ToString skips shows as empty text
      ToString(info, first + i * info.lane_bytes, value);
      fprintf(stderr, "%s,", value);
    }
  }
  fputc('\n', stderr);
}

}  // namespace detail
}  // namespace zem
