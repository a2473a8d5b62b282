#ifndef ZEM_TESTS_SUPPORT_VARYING_COST_H_
#define ZEM_TESTS_SUPPORT_VARYING_COST_H_

// Benchmark functions whose cost varies from call to call with a period in
// the calls, as amortised growth or rehashing does, and the truth a
// benchmark's figure for them must match: the mean over calls. For the
// benchmark's tests and tables in the test machine under -icount, where a
// guest nanosecond is an instruction.

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "tests/support/jump_adds.h"
#include "zem/internal/nanobenchmark.h"

namespace zem_test {

// Calls between slow ones.
constexpr size_t kSlowPeriod = 50;

// `iterations` iterations of four instructions.
inline size_t Spin4(size_t iterations) {
  size_t x = 0;
  asm volatile(
      "cbz %1, 2f\n"
      "1:\n\t"
      "add %0, %0, #1\n\t"
      "add %0, %0, #1\n\t"
      "subs %1, %1, #1\n\t"
      "b.ne 1b\n"
      "2:"
      : "+r"(x), "+r"(iterations)
      :
      : "cc");
  return x;
}

// `n` iterations; every kSlowPeriod-th call of the program, whatever its
// input, 1000 times as many. A call of n costs about 4n + 20 instructions,
// the mean over calls about 84n.
inline size_t program_calls = 0;
__attribute__((noinline)) inline size_t EveryFiftiethSlow(const void*,
                                                          size_t n) {
  const bool slow = ++program_calls % kSlowPeriod == 0;
  return Spin4(slow ? 1000 * n : n);
}

// `n` iterations; every kSlowPeriod-th call with the same input 50 times as
// many. n < 4096.
inline size_t input_calls[4096] = {};
__attribute__((noinline)) inline size_t EachInputsFiftiethSlow(const void*,
                                                               size_t n) {
  const bool slow = ++input_calls[n] % kSlowPeriod == 0;
  return Spin4(slow ? 50 * n : n);
}

// Guest nanoseconds of one call of func(nullptr, input) with its call
// instruction, the mean over `calls` consecutive calls: the library's calling
// loop less its reading loop over as many entries, the list's pages and the
// function's code touched before by one untimed call (their first touch is
// no call's cost); the median of five such runs, so that an interrupt of the
// machine that fell in one is left out (what every run has stays in).
inline double MeanCallNanoseconds(zem::BenchFunc func, size_t input,
                                  size_t calls) {
  const std::vector<size_t> list(calls, input);
  const auto seconds = [&list](zem::BenchFunc f) {
    const double start = GuestSeconds();
    if (f != nullptr) {
      zem_call_entries(f, nullptr, list.data(), list.size());
    } else {
      zem_read_entries(nullptr, nullptr, list.data(), list.size());
    }
    return GuestSeconds() - start;
  };
  seconds(nullptr);
  func(nullptr, input);
  double runs[5];
  for (double& run : runs) {
    const double calling = seconds(func);
    run = (calling - seconds(nullptr)) * 1e9 / static_cast<double>(calls);
  }
  std::sort(runs, runs + 5);
  return runs[2];
}

// Instructions of one call of func(nullptr, input) with its call instruction,
// the mean over 40 periods of consecutive calls.
inline double MeanCallInstructions(zem::BenchFunc func, size_t input) {
  return MeanCallNanoseconds(func, input, 40 * kSlowPeriod);
}

// The means over calls (MeanCallInstructions) of `func` for `inputs`.
inline std::vector<double> MeansOverCalls(zem::BenchFunc func,
                                          const std::vector<size_t>& inputs) {
  std::vector<double> means;
  for (const size_t n : inputs) means.push_back(MeanCallInstructions(func, n));
  return means;
}

// Three inputs of EachInputsFiftiethSlow, whose neighbours' slow calls make
// every sample noisy, and the settings that give them time enough for a
// precise mean: ten times the default batch_seconds.
inline const std::vector<size_t> kThreeInputs = {64, 112, 160};
inline zem::Params LongerParams() {
  zem::Params params;
  params.batch_seconds *= 10.0;
  return params;
}

}  // namespace zem_test

#endif  // ZEM_TESTS_SUPPORT_VARYING_COST_H_
