#ifndef ZEM_TESTS_SUPPORT_JUMP_ADDS_H_
#define ZEM_TESTS_SUPPORT_JUMP_ADDS_H_

// A benchmark function whose cost is known exactly per input: `input` adds
// and a constant, by a jump into an unrolled block of kMaxJumpAdds adds (so
// nothing but the adds depends on the input). For the benchmark's accuracy
// tests and tables.

#include <stddef.h>
#include <time.h>

#include <vector>

namespace zem_test {

constexpr size_t kMaxJumpAdds = 4096;

// input <= kMaxJumpAdds.
__attribute__((noinline)) inline size_t JumpAdds(const void*, size_t input) {
  size_t x = input;
  asm volatile(
      "adr x9, 1f\n\t"
      "sub x9, x9, %1, lsl #2\n\t"
      "br x9\n\t"
      ".rept 4096\n\t"
      "add %0, %0, #1\n\t"
      ".endr\n"
      "1:"
      : "+r"(x)
      : "r"(input)
      : "x9");
  return x;
}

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
