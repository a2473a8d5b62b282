// zem-info: what the library finds on the processor it runs on.

#include <inttypes.h>
#include <stdio.h>

#include "zem/dispatch_queries.h"
#include "zem/nanobenchmark.h"
#include "zem/target_detect.h"
#include "zem/tick_timer.h"

namespace {

struct TargetName {
  int64_t bit;
  const char* name;
};
constexpr TargetName kTargetNames[] = {
    {zem::kTargetScalable2Bytes16, "Scalable2Bytes16"},
    {zem::kTargetScalableBytes32, "ScalableBytes32"},
    {zem::kTargetScalable2, "Scalable2"},
    {zem::kTargetScalable, "Scalable"},
    {zem::kTargetAdvSimdDotBf16, "AdvSimdDotBf16"},
    {zem::kTargetAdvSimdAes, "AdvSimdAes"},
    {zem::kTargetAdvSimd, "AdvSimd"},
    {zem::kTargetFallback, "Fallback"},
    {zem::kTargetFallbackLast, "FallbackLast"},
};

const char* NameOf(int64_t bit) {
  for (const TargetName& t : kTargetNames) {
    if (t.bit == bit) return t.name;
  }
  return "?";
}

void PrintTargets() {
  const int64_t supported = zem::SupportedTargets();
  printf("supported targets   0x%016" PRIx64 "\n",
         static_cast<uint64_t>(supported));
  for (const TargetName& t : kTargetNames) {
    if (supported & t.bit) {
      printf("  %-18s0x%" PRIx64 "\n", t.name, static_cast<uint64_t>(t.bit));
    }
  }
  const int64_t dispatched = zem::DispatchedTarget();
  printf("dispatched target   %s (0x%" PRIx64 ")\n", NameOf(dispatched),
         static_cast<uint64_t>(dispatched));
  printf("vector bytes        %zu\n", zem::VectorBytes());
  printf("integer64 lanes     %s\n", zem::HaveInteger64() ? "yes" : "no");
  printf("float16 lanes       %s\n", zem::HaveFloat16() ? "yes" : "no");
  printf("float64 lanes       %s\n", zem::HaveFloat64() ? "yes" : "no");
}

// Three small functions of clearly different cost; input n doubles the work
// n times.
size_t SumLoop(const void*, size_t input) {
  size_t sum = input;
  for (size_t i = 0; i < (size_t{1024} << input); ++i) {
    sum += i;
    asm volatile("" : "+r"(sum));  // keeps the loop a loop
  }
  return sum;
}
size_t MultiplyChain(const void*, size_t input) {
  size_t x = input | 1;
  for (size_t i = 0; i < (size_t{1024} << input); ++i) {
    x = x * 0x9E3779B97F4A7C15ull + 1;
    asm volatile("" : "+r"(x));
  }
  return x;
}
size_t DivideChain(const void*, size_t input) {
  size_t x = ~size_t{0};
  for (size_t i = 0; i < (size_t{1024} << input); ++i) {
    x = (x | 0x8000000000000000ull) / (i | 3);
    asm volatile("" : "+r"(x));
  }
  return x;
}

void PrintMeasurements() {
  printf("ticks per second    %.0f\n",
         zem::platform::InvariantTicksPerSecond());
  printf("timer resolution    %llu ticks\n",
         static_cast<unsigned long long>(zem::platform::TimerResolution()));
  struct Benchmark {
    const char* name;
    zem::BenchFunc func;
  } const benchmarks[] = {{"SumLoop", &SumLoop},
                          {"MultiplyChain", &MultiplyChain},
                          {"DivideChain", &DivideChain}};
  const size_t inputs[] = {0, 1, 1, 0};
  zem::Result results[4];
  for (const Benchmark& b : benchmarks) {
    const size_t num =
        zem::Measure(b.func, nullptr, inputs, 4, results, zem::Params());
    if (num == 0) printf("%-18s(no result)\n", b.name);
    for (size_t i = 0; i < num; ++i) {
      printf("%-14s(%zu) %9.1f ticks/call, worst rel_mad %5.2f%%\n", b.name,
             results[i].input_value, results[i].ticks_per_call,
             results[i].worst_rel_mad * 100.0);
    }
  }
}

}  // namespace

int main() {
  PrintTargets();
  PrintMeasurements();
  return 0;
}
