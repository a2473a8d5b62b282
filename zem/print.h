#ifndef ZEM_PRINT_H_
#define ZEM_PRINT_H_

// Debug output of vector lanes: a short name for the lane type, one lane value
// as text, and a window of an array's lanes on standard error. The lane type
// is described at run time, so one function serves every lane type.

#include <stddef.h>

#include "zem/export.h"

namespace zem {
namespace detail {

// A lane type. Printable sizes are 1, 2, 4, 8 and 16 bytes; floating point is
// binary16, binary32 or binary64 by size, bfloat16 is a 2-byte lane holding
// the upper half of a binary32.
struct TypeInfo {
  size_t lane_bytes;  // also the distance between consecutive lanes
  bool is_float;
  bool is_signed;
  bool is_bf16;
};

// Writes "<letter><bits>" for one lane, else "<letter><bits>x<num_lanes>",
// where the letter is f (is_float), i (is_signed) or u; is_bf16 does not
// count. `out` holds at least 64 bytes.
ZEM_EXPORT void TypeName(const TypeInfo& info, size_t num_lanes, char* out);

// Writes the lane value at `value` as text into `out` (at least 100 bytes):
//   1 byte   signed "%d", else "0x%02X"
//   2 bytes  bfloat16 "%.3f" (below 0.001 in magnitude "%.3E"); binary16
//            "%.4f" (below 1e-4 "%.4E"); integers "0x%04X"
//   4 bytes  binary32 "%.9f" (below 1e-6f "%.9E"); signed "%d", else "%u"
//   8 bytes  binary64 "%.18f" (below 1e-9 "%.18E"); integers as 16 lower-case
//            hexadecimal digits after 0x
//  16 bytes  integers only, as 0x, the upper 64 bits, '_', the lower 64 bits
//            in lower-case hexadecimal; any flag set ends the process
// Zero is below every threshold; NaN and infinities are not. Other sizes
// write nothing and leave `out` as it was.
ZEM_EXPORT void ToString(const TypeInfo& info, const void* value, char* out);

// Writes to standard error "<type name> <label> [<start>+ ->]:", a newline,
// two blanks, then "<value>," for each lane of the window and a newline; or
// "(out of bounds)" in place of the values when the window is empty. The
// window starts two lanes before `focus_lane` (at 0 when that is at most 2)
// and holds up to `max_shown` lanes, stopping at the end of the array. A lane
// size that ToString does not format prints as an empty value.
ZEM_EXPORT void PrintArray(const TypeInfo& info, const char* label,
                           const void* lanes, size_t num_lanes,
                           size_t focus_lane, size_t max_shown);

}  // namespace detail
}  // namespace zem

#endif  // ZEM_PRINT_H_
