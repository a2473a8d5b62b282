// zem-info: what the library finds on the processor it runs on.

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include "zem/aligned_allocator.h"
#include "zem/dispatch_queries.h"
#include "zem/perf_counters.h"
#include "zem/print.h"
#include "zem/target_detect.h"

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

// A few lane types through the lane printer (on standard error), and the
// address of an aligned array.
void PrintLanesAndMemory() {
  constexpr size_t kLanes = 8;
  zem::AlignedUniquePtr<float[]> f32 = zem::AllocateAligned<float>(kLanes);
  if (f32 == nullptr) return;
  for (size_t i = 0; i < kLanes; ++i) f32[i] = 1.0f / static_cast<float>(i + 1);
  printf("aligned payload     %p (address mod %zu: %zu)\n",
         static_cast<void*>(f32.get()), zem::kPayloadAlignment,
         reinterpret_cast<uintptr_t>(f32.get()) % zem::kPayloadAlignment);
  fflush(stdout);  // keep the order of the two streams

  const int32_t i32[kLanes] = {-3, -2, -1, 0, 1, 2, 3, 2147483647};
  const uint16_t bf16[4] = {0x3FC0, 0x4049, 0xC2F7, 0x0000};
  const uint64_t u64[2] = {0x0123456789ABCDEF, 42};
  zem::detail::PrintArray({4, true, false, false}, "reciprocals", f32.get(),
                          kLanes, 3, 4);
  zem::detail::PrintArray({4, false, true, false}, "steps", i32, kLanes, 0,
                          kLanes);
  zem::detail::PrintArray({2, false, false, true}, "bf16", bf16, 4, 0, 4);
  zem::detail::PrintArray({8, false, false, false}, "words", u64, 2, 0, 2);
  fflush(stderr);
}

// The thread's performance counters around a small workload: a loop of
// additions and a freshly allocated megabyte written once.
void PrintPerfCounters() {
  using zem::platform::PerfCounters;
  constexpr struct {
    PerfCounters::Counter counter;
    const char* name;
  } kCounters[] = {
      {PerfCounters::ref_cycles, "ref_cycles"},
      {PerfCounters::instructions, "instructions"},
      {PerfCounters::branches, "branches"},
      {PerfCounters::branch_mispredicts, "branch_mispredicts"},
      {PerfCounters::bus_cycles, "bus_cycles"},
      {PerfCounters::cache_refs, "cache_refs"},
      {PerfCounters::cache_misses, "cache_misses"},
      {PerfCounters::l3_load, "l3_load"},
      {PerfCounters::l3_store, "l3_store"},
      {PerfCounters::page_fault, "page_fault"},
      {PerfCounters::migration, "migration"},
  };
  constexpr size_t kAdditions = 1000000, kBytes = 1 << 20;
  fflush(stdout);  // the library's warnings go to standard error
  const bool supported = PerfCounters::Init();
  PerfCounters::StopAllAndReset();
  const bool started = PerfCounters::StartAll();
  volatile size_t sum = 0;
  for (size_t i = 0; i < kAdditions; ++i) sum = sum + i;
  volatile char* memory = static_cast<char*>(malloc(kBytes));
  for (size_t i = 0; memory != nullptr && i < kBytes; i += 64) memory[i] = 1;
  const PerfCounters snapshot;
  PerfCounters::StopAllAndReset();
  free(const_cast<char*>(memory));
  printf("perf counters       %s; %zu additions, %zu fresh bytes\n",
         !supported ? "not supported by this kernel"
         : started  ? "counting"
                    : "none opened",
         kAdditions, kBytes);
  for (const auto& c : kCounters) {
    if (snapshot.IsValid(c.counter)) {
      printf("  %-19s %.0f\n", c.name, snapshot.Get(c.counter));
    } else {
      printf("  %-19s -\n", c.name);
    }
  }
  printf("  max scale           %.3f\n", snapshot.MaxScale());
}

}  // namespace

int main() {
  PrintTargets();
  PrintLanesAndMemory();
  PrintPerfCounters();
  return 0;
}
