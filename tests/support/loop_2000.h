#ifndef ZEM_TESTS_SUPPORT_LOOP_2000_H_
#define ZEM_TESTS_SUPPORT_LOOP_2000_H_

// A benchmark function of about 8000 instructions whatever the input:
// several steps of the clock under user-mode emulation (a step there is
// about 62 ticks, a microsecond), so that a measurement of it resolves
// within a few attempts even on a busy host.

#include <stddef.h>

namespace zem_test {

inline size_t Loop2000(const void*, size_t input) {
  size_t x = input;
  for (size_t i = 0; i < 2000; ++i) {
    x = x * 3 + i;
    asm volatile("" : "+r"(x));
  }
  return x;
}

}  // namespace zem_test

#endif  // ZEM_TESTS_SUPPORT_LOOP_2000_H_
