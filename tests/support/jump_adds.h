#ifndef ZEM_TESTS_SUPPORT_JUMP_ADDS_H_
#define ZEM_TESTS_SUPPORT_JUMP_ADDS_H_

// A benchmark function whose cost is known exactly per input, whatever the
// compiler: `input` adds and four instructions (adr, sub, br before them,
// ret after), by a jump into an unrolled block of kMaxJumpAdds adds, written
// in assembly. With the call instruction, a benchmark's figure for it is
// input + kJumpAddsConstant instructions. For the benchmark's accuracy
// tests and tables.

#include <stddef.h>
#include <time.h>

#include <vector>

// One definition for the whole program, whichever sources include this
// (a COMDAT group of its own).
asm(".pushsection .text.zem_test_jump_adds,\"axG\",%progbits,"
    "zem_test_jump_adds,comdat\n"
    ".weak zem_test_jump_adds\n"
    ".type zem_test_jump_adds, %function\n"
    ".p2align 4\n"
    "zem_test_jump_adds:\n"
    "adr x9, 1f\n"
    "sub x9, x9, x1, lsl #2\n"
    "br x9\n"
    ".rept 4096\n"
    "add x0, x0, #1\n"
    ".endr\n"
    "1:\n"
    "ret\n"
    ".size zem_test_jump_adds, .-zem_test_jump_adds\n"
    ".popsection");
extern "C" size_t zem_test_jump_adds(const void* arg, size_t input);

namespace zem_test {

constexpr size_t kMaxJumpAdds = 4096;
// Instructions of one call beyond its adds: the call, adr, sub, br, ret.
constexpr double kJumpAddsConstant = 5.0;

// input <= kMaxJumpAdds. `&JumpAdds` is the assembly function itself.
inline constexpr size_t (&JumpAdds)(const void*, size_t) = zem_test_jump_adds;

// `count` distinct inputs spread evenly over [64, 1024], ascending.
inline std::vector<size_t> SweepInputs(size_t count) {
  std::vector<size_t> inputs;
  for (size_t i = 0; i < count; ++i) {
    inputs.push_back(
        count == 1 ? 64 : 64 + (i * 960 + (count - 1) / 2) / (count - 1));
  }
  return inputs;
}

// Seconds of the machine's monotonic clock: virtual time in the test machine
// under -icount (one instruction, 1 ns), the host's time otherwise.
inline double GuestSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) +
         1e-9 * static_cast<double>(now.tv_nsec);
}

}  // namespace zem_test

#endif  // ZEM_TESTS_SUPPORT_JUMP_ADDS_H_
