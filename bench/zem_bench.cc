// zem-bench: the library against its limits, in instructions. Meant to run in
// the real-kernel VM under -icount shift=0, where one instruction is 1 ns and
// 16 instructions one counter tick, so every figure is exact and repeatable.
// Instructions are counted with the library's own `instructions` counter.

#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "examples/dot_i8.h"
#include "tests/support/busy_cases.h"
#include "tests/support/calibration.h"
#include "tests/support/jump_adds.h"
#include "tests/support/varying_cost.h"
#include "zem/aligned_allocator.h"
#include "zem/dispatch.h"
#include "zem/dispatch_queries.h"
#include "zem/error_report.h"
#include "zem/internal/nanobenchmark.h"
#include "zem/internal/pair_sampling.h"
#include "zem/internal/robust_statistics.h"
#include "zem/internal/tick_timer.h"
#include "zem/nanobenchmark.h"
#include "zem/perf_counters.h"
#include "zem/target_detect.h"
#include "zem/tick_timer.h"
#include "zem/tuned_dispatch.h"
#include "zem/variant_comparison.h"
#include "zem/variant_tuning.h"

namespace {

using zem::platform::PerfCounters;

// Instructions that `body` executes in user mode: counters reset and started
// right before it, read right after. The fixed cost of starting and reading
// is measured once on an empty body and subtracted.
template <typename Body>
double RawInstructions(Body&& body) {
  PerfCounters::StopAllAndReset();
  PerfCounters::StartAll();
  body();
  const PerfCounters snapshot;
  return snapshot.Get(PerfCounters::instructions);
}

double measure_cost = 0.0;

template <typename Body>
double Instructions(Body&& body) {
  return RawInstructions(body) - measure_cost;
}

// ---------------------------------------------------------------------------
// 1. Dispatch.

using Query = int64_t (*)();

// A callee the optimiser must take as unknown (else a constant function would
// be hoisted out of the loop): GCC's noipa. Clang has no such attribute;
// there the callee is not optimised, which keeps it opaque to its callers
// (a constant return is one move either way).
#if defined(__clang__)
#define ZEM_BENCH_OPAQUE __attribute__((noinline, optnone))
#else
#define ZEM_BENCH_OPAQUE __attribute__((noipa))
#endif

ZEM_BENCH_OPAQUE int64_t Constant() { return 0x20000000; }

Query volatile_pointer_target = &Constant;
Query* volatile global_pointer = &volatile_pointer_target;
ZEM_BENCH_OPAQUE int64_t ThroughPointer() { return (*global_pointer)(); }

// Kept (used): Clang's link-time optimisation does not see that the ifunc
// below refers to its resolver, and would drop it.
extern "C" __attribute__((used)) Query ResolveIfunc() { return &Constant; }
extern "C" int64_t IfuncConstant() __attribute__((ifunc("ResolveIfunc")));

// ZEM_BENCH_OPAQUE: the optimiser must not see through any callee.
// The same loop and the same kind of call (a direct branch-and-link) for
// every candidate; only the callee differs.
template <auto kCallee>
__attribute__((noinline)) int64_t CallLoop(size_t n) {
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += static_cast<int64_t>(kCallee());
    asm volatile("" : "+r"(sum));
  }
  return sum;
}

__attribute__((noinline)) int64_t EmptyLoop(size_t n) {
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += 0x20000000;
    asm volatile("" : "+r"(sum));
  }
  return sum;
}

template <auto kCallee>
double PerCall(size_t n, double empty) {
  return (Instructions([n] { CallLoop<kCallee>(n); }) - empty) / n;
}

void BenchDispatch() {
  constexpr size_t kCalls = 100000;
  zem::DispatchedTarget();  // initialise the chosen-target mask
  const double empty = Instructions([] { EmptyLoop(kCalls); });
  struct Row {
    const char* name;
    double per_call;
  } rows[] = {
      {"zem::DispatchedTarget", PerCall<&zem::DispatchedTarget>(kCalls, empty)},
      {"zem::VectorBytes", PerCall<&zem::VectorBytes>(kCalls, empty)},
      {"zem::HaveInteger64", PerCall<&zem::HaveInteger64>(kCalls, empty)},
      {"zem::HaveFloat16", PerCall<&zem::HaveFloat16>(kCalls, empty)},
      {"zem::HaveFloat64", PerCall<&zem::HaveFloat64>(kCalls, empty)},
      {"direct call, constant", PerCall<&Constant>(kCalls, empty)},
      {"function pointer in a global", PerCall<&ThroughPointer>(kCalls, empty)},
      {"ifunc resolved at load", PerCall<&IfuncConstant>(kCalls, empty)},
  };
  printf("\n1. Dispatch: instructions per call (%zu calls, loop subtracted)\n",
         kCalls);
  // The direct call is the floor: call, constant, return.
  const double direct = rows[5].per_call;
  printf("| %-30s | %12s | %18s |\n|%s|%s|%s|\n", "callee", "instr/call",
         "over a direct call", "--------------------------------",
         "--------------", "--------------------");
  for (const Row& r : rows) {
    printf("| %-30s | %12.2f | %18.2f |\n", r.name, r.per_call,
           r.per_call - direct);
  }
}

// ---------------------------------------------------------------------------
// 1b. Application tables (zem/dispatch.h), against calling the chosen
// variant directly.

ZEM_BENCH_OPAQUE int64_t FallbackConstant() { return 1; }

// The variant the table calls: Constant with its result hidden from the
// optimiser by an empty asm (no instruction). Clang sees Constant's result
// through optnone and folds it into a caller that adds to it, which then
// tail-calls Constant.
__attribute__((noinline)) int64_t HiddenConstant() {
  int64_t value = 0x20000000;
  asm volatile("" : "+r"(value));
  return value;
}

using UserTable =
    zem::DispatchTable<int64_t(),
                       zem::Variant<zem::kTargetFallback, &FallbackConstant>,
                       zem::Variant<zem::kTargetAdvSimd, &HiddenConstant>>;

// The table's call in a function of its own, as the library's queries are:
// nothing of the lookup can be hoisted out of the caller's loop.
__attribute__((noinline)) int64_t UserDispatch() { return UserTable::Call(); }

// The same with work after the call, which is then no tail call; and that
// function calling the variant directly.
__attribute__((noinline)) int64_t UserDispatchNotTail() {
  return UserTable::Call() + 1;
}
__attribute__((noinline)) int64_t DirectNotTail() {
  return HiddenConstant() + 1;
}

void BenchUserDispatch() {
  constexpr size_t kCalls = 100000;
  if (UserTable::Target() != zem::kTargetAdvSimd) {
    printf("\n1b. Application tables: unexpected target 0x%" PRIx64 "\n",
           UserTable::Target());
    return;
  }
  const double empty = Instructions([] { EmptyLoop(kCalls); });
  const double direct = PerCall<&HiddenConstant>(kCalls, empty);
  const double direct_not_tail = PerCall<&DirectNotTail>(kCalls, empty);
  struct Row {
    const char* name;
    double per_call;
    double direct;  // the same call of the variant without the table
  } rows[] = {
      {"table call in its own function", PerCall<&UserDispatch>(kCalls, empty),
       direct},
      {"table call, not a tail call",
       PerCall<&UserDispatchNotTail>(kCalls, empty), direct_not_tail},
      // The same loop with the call inlined: the addresses of the mask and
      // the table are loop-invariant; what remains per call is the lookup.
      {"table call inlined in a loop", PerCall<&UserTable::Call>(kCalls, empty),
       direct},
      {"direct call of the variant", direct, direct},
      {"direct call, not a tail call", direct_not_tail, direct_not_tail},
  };
  printf(
      "\n1b. Application tables (zem/dispatch.h): instructions per call "
      "(%zu calls, loop subtracted)\n",
      kCalls);
  printf("| %-30s | %12s | %18s |\n|%s|%s|%s|\n", "call", "instr/call",
         "over a direct call", "--------------------------------",
         "--------------", "--------------------");
  for (const Row& r : rows) {
    printf("| %-30s | %12.2f | %18.2f |\n", r.name, r.per_call,
           r.per_call - r.direct);
  }
}

// ---------------------------------------------------------------------------
// 1c. Tuned application tables (zem/tuned_dispatch.h): the call's
// instructions tuned and untuned, each over a direct call of the variant it
// runs.

void BenchTunedDispatch() {
  constexpr size_t kCalls = 100000;
  if (UserTable::Target() != zem::kTargetAdvSimd) return;
  const double empty = Instructions([] { EmptyLoop(kCalls); });
  const double own = PerCall<&UserDispatch>(kCalls, empty);
  const double loop = PerCall<&UserTable::Call>(kCalls, empty);
  const double direct = PerCall<&Constant>(kCalls, empty);
  zem::ChooseVariant<UserTable>(zem::kTargetFallback);
  const double tuned_own = PerCall<&UserDispatch>(kCalls, empty);
  const double tuned_loop = PerCall<&UserTable::Call>(kCalls, empty);
  const double tuned_direct = PerCall<&FallbackConstant>(kCalls, empty);
  zem::UndoChoice<UserTable>();
  printf(
      "\n1c. Tuned application tables: instructions per call (%zu calls, "
      "loop subtracted), over a direct call of the variant that runs\n",
      kCalls);
  printf("| %-36s | %12s | %18s |\n|%s|%s|%s|\n", "call", "instr/call",
         "over a direct call", "--------------------------------------",
         "--------------", "--------------------");
  const struct {
    const char* name;
    double per_call, direct;
  } rows[] = {
      {"untuned (AdvSimd), own function", own, direct},
      {"tuned to Fallback, own function", tuned_own, tuned_direct},
      {"untuned (AdvSimd), inlined in a loop", loop, direct},
      {"tuned to Fallback, inlined in a loop", tuned_loop, tuned_direct},
  };
  for (const auto& r : rows) {
    printf("| %-36s | %12.2f | %18.2f |\n", r.name, r.per_call,
           r.per_call - r.direct);
  }
}

// ---------------------------------------------------------------------------
// 2. Accuracy of zem::Measure on chains of N dependent additions.

template <int kAdds>
size_t AddChain(const void*, size_t input) {
  asm volatile(".rept %c1\n\tadd %0, %0, #1\n\t.endr"
               : "+r"(input)
               : "i"(kAdds));
  return input;
}

struct Chain {
  int adds;
  zem::BenchFunc func;
};

// The truth of a figure: the instructions of one call with the call
// instruction and the return, counted over `kCalls` calls in the library's
// own calling loop less its reading loop over as many entries (per entry the
// two differ by the call alone).
double CallInstructions(zem::BenchFunc func) {
  constexpr size_t kCalls = 2000;
  static const std::vector<size_t> list(kCalls, 1);
  const double calls = Instructions(
      [&] { zem_call_entries(func, nullptr, list.data(), list.size()); });
  const double reads = Instructions(
      [&] { zem_read_entries(nullptr, nullptr, list.data(), list.size()); });
  return (calls - reads) / kCalls;
}

void BenchMeasure() {
  const Chain chains[] = {{16, &AddChain<16>},
                          {64, &AddChain<64>},
                          {256, &AddChain<256>},
                          {1024, &AddChain<1024>},
                          {4096, &AddChain<4096>}};
  printf(
      "\n2. zem::Measure against the instruction count (1 tick = 16 "
      "instructions)\n");
  printf("| %6s | %12s | %14s | %10s | %13s |\n|%s|%s|%s|%s|%s|\n", "N",
         "truth instr", "ticks x 16", "error", "worst_rel_mad", "--------",
         "--------------", "----------------", "------------",
         "---------------");
  for (const Chain& c : chains) {
    const double truth = CallInstructions(c.func);
    const size_t inputs[] = {1, 2, 1};
    zem::Result results[3];
    zem::Params params;
    const size_t n = zem::Measure(c.func, nullptr, inputs, 3, results, params);
    double worst = 0.0, estimate = 0.0, mad = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double instr = results[i].ticks_per_call * 16.0;
      if (std::abs(instr - truth) >= std::abs(worst)) worst = instr - truth;
      estimate = instr;
      mad = results[i].worst_rel_mad;
    }
    if (n == 0) {
      printf("| %6d | %12.1f | %14s | %10s | %13s |\n", c.adds, truth, "failed",
             "-", "-");
    } else {
      printf("| %6d | %12.1f | %14.1f | %+10.1f | %12.2f%% |\n", c.adds, truth,
             estimate, worst, mad * 100.0);
    }
  }
}

// ---------------------------------------------------------------------------
// 3. CountSortValues at scale.

void BenchSort() {
  constexpr size_t kSamples = size_t{1} << 20;
  printf(
      "\n3. CountSortValues against std::sort, 2^20 samples (instructions)\n");
  printf("| %9s | %16s | %16s | %7s | %9s |\n|%s|%s|%s|%s|%s|\n", "distinct",
         "CountSortValues", "std::sort", "ratio", "identical", "-----------",
         "------------------", "------------------", "---------",
         "-----------");
  for (uint32_t distinct : {1u, 16u, 256u, 4096u, 65536u}) {
    std::mt19937 rng(distinct);
    std::vector<uint64_t> values(distinct);
    for (uint64_t& v : values) v = 1000 + rng() % 100000;
    std::vector<uint64_t> samples(kSamples);
    for (size_t i = 0; i < kSamples; ++i) {
      samples[i] = i < distinct ? values[i] : values[rng() % distinct];
    }
    std::vector<uint64_t> a = samples, b = samples;
    const double count_sort = Instructions(
        [&] { zem::internal::CountSortValues(a.data(), a.size()); });
    const double std_sort =
        Instructions([&] { std::sort(b.begin(), b.end()); });
    printf("| %9u | %16.0f | %16.0f | %6.2fx | %9s |\n", distinct, count_sort,
           std_sort, count_sort / std_sort, a == b ? "yes" : "NO");
  }
}

// ---------------------------------------------------------------------------
// 4. Aligned allocation: pairs per second of (virtual) time.

template <typename AllocFree>
double PairsPerSecond(AllocFree&& alloc_free, size_t pairs) {
  const double start = zem::platform::Now();
  for (size_t i = 0; i < pairs; ++i) alloc_free();
  return pairs / (zem::platform::Now() - start);
}

void BenchAllocation() {
  printf(
      "\n4. Aligned allocation, 128-byte alignment: allocate/free pairs per "
      "second\n");
  printf("| %9s | %16s | %16s | %16s |\n|%s|%s|%s|%s|\n", "payload", "zem",
         "posix_memalign", "aligned_alloc", "-----------", "------------------",
         "------------------", "------------------");
  for (size_t bytes : {size_t{64}, size_t{4096}, size_t{1} << 20}) {
    const size_t pairs = bytes >= (size_t{1} << 20) ? 2000 : 200000;
    const double zem_rate = PairsPerSecond(
        [bytes] {
          void* p = zem::AllocateAlignedBytes(bytes, nullptr, nullptr);
          asm volatile("" : : "r"(p) : "memory");
          zem::FreeAlignedBytes(p, nullptr, nullptr);
        },
        pairs);
    const double posix_rate = PairsPerSecond(
        [bytes] {
          void* p = nullptr;
          if (posix_memalign(&p, 128, bytes) != 0) abort();
          asm volatile("" : : "r"(p) : "memory");
          free(p);
        },
        pairs);
    const double aligned_rate = PairsPerSecond(
        [bytes] {
          void* p = aligned_alloc(128, bytes);
          asm volatile("" : : "r"(p) : "memory");
          free(p);
        },
        pairs);
    printf("| %9zu | %16.0f | %16.0f | %16.0f |\n", bytes, zem_rate, posix_rate,
           aligned_rate);
  }
}

// ---------------------------------------------------------------------------
// 5. zem::MeasureShort on calls shorter than a tick, and against zem::Measure
// above one. Every function is measured in several runs (the phase of the
// counter against the calls differs between runs); the table shows the worst
// error of them all. The last column counts the "estimated duration is 0"
// warnings of each entry point: single calls shorter than a tick read 0.

struct ShortRow {
  int adds;
  zem::BenchFunc func;
};

// Records of both entry points for the inputs 1, 2, 1 with default Params.
struct ShortRun {
  size_t short_n, measure_n;
  zem::Result short_results[2], measure_results[2];
  int short_warnings = 0, measure_warnings = 0;
};

// Single calls shorter than a tick often read 0 ticks, which zem::Measure's
// sampling reports as a warning each time; counted here, per entry point,
// instead of printed.
int* zero_warnings = nullptr;
void CountWarning(const char*, int, const char* message) {
  if (strcmp(message, "estimated duration is 0\n") == 0) {
    ++*zero_warnings;
  } else {
    fprintf(stderr, "zem-bench: warning: %s", message);
  }
}

ShortRun MeasureBoth(zem::BenchFunc func) {
  const size_t inputs[] = {1, 2, 1};
  const zem::Params params;
  ShortRun run;
  const zem::WarnHandler previous = zem::SetWarnFunc(&CountWarning);
  zero_warnings = &run.short_warnings;
  run.short_n =
      zem::MeasureShort(func, nullptr, inputs, 3, run.short_results, params);
  zero_warnings = &run.measure_warnings;
  run.measure_n =
      zem::Measure(func, nullptr, inputs, 3, run.measure_results, params);
  zem::SetWarnFunc(previous);
  return run;
}

// The spread of the figures (instructions per call) of several runs.
struct Spread {
  double lowest = 1e300, highest = -1e300;
  int runs = 0;
  void Add(const zem::Result* results, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      lowest = std::min(lowest, results[i].ticks_per_call * 16.0);
      highest = std::max(highest, results[i].ticks_per_call * 16.0);
    }
    runs += n != 0;
  }
  std::string Text() const {
    char text[48];
    if (runs == 0) {
      snprintf(text, sizeof(text), "-");
    } else if (highest - lowest < 0.05) {
      snprintf(text, sizeof(text), "%.1f", lowest);
    } else {
      snprintf(text, sizeof(text), "%.1f .. %.1f", lowest, highest);
    }
    return text;
  }
};

void BenchMeasureShort() {
  constexpr int kRuns = 3;
  const ShortRow rows[] = {
      {0, &AddChain<0>},   {1, &AddChain<1>},    {2, &AddChain<2>},
      {4, &AddChain<4>},   {6, &AddChain<6>},    {8, &AddChain<8>},
      {11, &AddChain<11>}, {12, &AddChain<12>},  {16, &AddChain<16>},
      {64, &AddChain<64>}, {256, &AddChain<256>}};
  printf(
      "\n5. zem::MeasureShort against the instruction count and zem::Measure "
      "(%d runs each, 1 tick = 16 instructions)\n",
      kRuns);
  printf("| %4s | %11s | %17s | %11s | %22s | %15s |\n|%s|%s|%s|%s|%s|%s|\n",
         "N", "truth instr", "MeasureShort x 16", "worst error",
         "Measure x 16 (records)", "0-tick warnings", "------", "-------------",
         "-------------------", "-------------", "------------------------",
         "-----------------");
  for (const ShortRow& row : rows) {
    const double truth = CallInstructions(row.func);
    Spread short_spread, measure_spread;
    double worst = 0.0;
    int failed = 0, short_warnings = 0, measure_warnings = 0;
    for (int r = 0; r < kRuns; ++r) {
      const ShortRun run = MeasureBoth(row.func);
      if (run.short_n != 2) ++failed;
      short_spread.Add(run.short_results, run.short_n);
      measure_spread.Add(run.measure_results, run.measure_n);
      for (size_t i = 0; i < run.short_n; ++i) {
        const double error = run.short_results[i].ticks_per_call * 16.0 - truth;
        if (std::abs(error) > std::abs(worst)) worst = error;
      }
      short_warnings += run.short_warnings;
      measure_warnings += run.measure_warnings;
    }
    char figure[48], measured[64], identical[32];
    if (failed != 0) {
      snprintf(figure, sizeof(figure), "%d of %d failed", failed, kRuns);
    } else {
      snprintf(figure, sizeof(figure), "%s", short_spread.Text().c_str());
    }
    snprintf(measured, sizeof(measured), "%s (%d of %d)",
             measure_spread.Text().c_str(), measure_spread.runs, kRuns);
    snprintf(identical, sizeof(identical), "%d / %d", short_warnings,
             measure_warnings);
    printf("| %4d | %11.1f | %17s | %+11.1f | %22s | %15s |\n", row.adds, truth,
           figure, worst, measured, identical);
  }
  printf("(0-tick warnings: MeasureShort / Measure, over the %d runs)\n",
         kRuns);
}

// ---------------------------------------------------------------------------
// 6. DotI8 (examples/): every variant of DotI8Table side by side, measured
// through the table by zem::MeasureVariants; and a sweep of sizes, printed as
// JSON for the picture that `make bench` draws.

struct DotArrays {
  const int8_t* a;
  const int8_t* b;
};

// One call of the table with n elements: the figures include the call, the
// table's dispatch, the kernel and its return.
size_t CallDotTable(const void* arg, size_t n) {
  const DotArrays& d = *static_cast<const DotArrays*>(arg);
  return static_cast<uint32_t>(dot_example::DotI8Table::Call(d.a, d.b, n));
}

// Sizes from 1 to 4096, four per octave, rounded.
std::vector<size_t> DotSweepSizes() {
  std::vector<size_t> sizes;
  for (int k = 0; k <= 48; ++k) {
    const size_t n = static_cast<size_t>(std::lround(std::exp2(k / 4.0)));
    if (sizes.empty() || sizes.back() != n) sizes.push_back(n);
  }
  return sizes;
}

// The `arg` of CallDotTable: two arrays of 4096 pseudo-random elements,
// made on the first call.
const uint8_t* DotArg() {
  static std::vector<int8_t> a(4096), b(4096);
  static const DotArrays arrays = [] {
    std::mt19937 rng(5);
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = static_cast<int8_t>(rng());
      b[i] = static_cast<int8_t>(rng());
    }
    return DotArrays{a.data(), b.data()};
  }();
  return reinterpret_cast<const uint8_t*>(&arrays);
}

void BenchDotI8() {
  const uint8_t* arg = DotArg();
  const size_t sizes[] = {4, 16, 256, 4096};
  printf(
      "\n6. DotI8 (examples/): every variant through DotI8Table, "
      "zem::MeasureVariants\n");
  zem::MeasureVariants<dot_example::DotI8Table>(&CallDotTable, arg, sizes, 4,
                                                zem::Params())
      .Print();
  const std::vector<size_t> sweep = DotSweepSizes();
  const zem::VariantComparison swept =
      zem::MeasureVariants<dot_example::DotI8Table>(
          &CallDotTable, arg, sweep.data(), sweep.size(), zem::Params());
  printf(
      "\n6b. DotI8 sweep, %zu sizes from 1 to 4096 (JSON, drawn by make "
      "bench)\n",
      sweep.size());
  printf("zem-bench: json dot_i8_sweep\n%szem-bench: end of json\n",
         swept.Json().c_str());
}

// ---------------------------------------------------------------------------
// 7. Sweeps of many inputs: a function of exactly v adds plus a constant
// (a jump into an unrolled block), for d distinct values of v spread over
// 64..1024. A correct record lies on the line v + c, with the same c for
// every d.

using EntryPoint = size_t (*)(zem::BenchFunc, const uint8_t*, const size_t*,
                              size_t, zem::Result*, const zem::Params&);

struct SweepRun {
  size_t returned;
  std::vector<zem::Result> results;
  double seconds;
};

SweepRun RunSweep(EntryPoint measure, const std::vector<size_t>& inputs) {
  SweepRun run;
  run.results.resize(inputs.size());
  const double start = zem_test::GuestSeconds();
  run.returned = measure(&zem_test::JumpAdds, nullptr, inputs.data(),
                         inputs.size(), run.results.data(), zem::Params());
  run.seconds = zem_test::GuestSeconds() - start;
  return run;
}

// Instructions of record r beyond its adds.
double Constant(const zem::Result& r) {
  return r.ticks_per_call * 16.0 - static_cast<double>(r.input_value);
}

double MedianConstant(const SweepRun& run) {
  std::vector<double> c;
  for (size_t i = 0; i < run.returned; ++i)
    c.push_back(Constant(run.results[i]));
  if (c.empty()) return 0.0;
  std::sort(c.begin(), c.end());
  return c[c.size() / 2];
}

void BenchSweep() {
  printf(
      "\n7. Sweeps: v adds + c for d values of v in 64..1024, default Params "
      "(1 tick = 16 instructions)\n");
  const SweepRun reference =
      RunSweep(&zem::MeasureShort, zem_test::SweepInputs(4));
  const double line = MedianConstant(reference);
  printf("line: v + %.2f (the median constant of MeasureShort at d = 4)\n",
         line);
  printf(
      "| %-12s | %4s | %12s | %11s | %14s | %13s | %13s "
      "|\n|%s|%s|%s|%s|%s|%s|%s|\n",
      "entry point", "d", "records off", "worst error", "median const",
      "worst_rel_mad", "guest time", "--------------", "------",
      "--------------", "-------------", "----------------", "---------------",
      "---------------");
  struct Row {
    const char* name;
    EntryPoint measure;
    size_t d;
  } const rows[] = {
      {"MeasureShort", &zem::MeasureShort, 4},
      {"MeasureShort", &zem::MeasureShort, 16},
      {"MeasureShort", &zem::MeasureShort, 64},
      {"MeasureShort", &zem::MeasureShort, 256},
      {"Measure", &zem::Measure, 4},
      {"Measure", &zem::Measure, 16},
      {"Measure", &zem::Measure, 64},
  };
  for (const Row& row : rows) {
    const SweepRun run = RunSweep(row.measure, zem_test::SweepInputs(row.d));
    int off = 0;
    double worst = 0.0, mad = 0.0;
    for (size_t i = 0; i < run.returned; ++i) {
      const double v = static_cast<double>(run.results[i].input_value);
      const double error = Constant(run.results[i]) - line;
      if (std::abs(error) > std::max(2.0, 0.01 * (v + line))) ++off;
      if (std::abs(error) > std::abs(worst)) worst = error;
      mad = std::max(mad, static_cast<double>(run.results[i].worst_rel_mad));
    }
    char off_text[48];
    if (run.returned == 0) {
      snprintf(off_text, sizeof(off_text), "failed");
    } else {
      snprintf(off_text, sizeof(off_text), "%d of %zu", off, run.returned);
    }
    printf("| %-12s | %4zu | %12s | %+11.1f | %14.2f | %12.2f%% | %11.3f s |\n",
           row.name, row.d, off_text, worst, MedianConstant(run), mad * 100.0,
           run.seconds);
  }
}

// ---------------------------------------------------------------------------
// 8. One input, functions of 1 to 4096 adds: the guest time of each of 20
// MeasureShort calls and the spread of the figures.

void BenchSingleInput() {
  constexpr int kCalls = 20;
  printf(
      "\n8. MeasureShort, one input (v adds + c), %d calls each: guest time "
      "and figures (instructions)\n",
      kCalls);
  printf("| %5s | %15s | %15s | %17s |\n|%s|%s|%s|%s|\n", "v", "longest call",
         "median call", "figures - v", "-------", "-----------------",
         "-----------------", "-------------------");
  for (size_t v : {size_t{1}, size_t{4}, size_t{16}, size_t{64}, size_t{256},
                   size_t{1024}, size_t{4096}}) {
    std::vector<double> seconds;
    Spread spread;
    int failed = 0;
    for (int i = 0; i < kCalls; ++i) {
      const SweepRun run = RunSweep(&zem::MeasureShort, {v});
      seconds.push_back(run.seconds);
      failed += run.returned != 1;
      if (run.returned == 1) {
        zem::Result shifted = run.results[0];
        shifted.ticks_per_call -= static_cast<float>(v) / 16.0f;
        spread.Add(&shifted, 1);
      }
    }
    std::sort(seconds.begin(), seconds.end());
    std::string figures = spread.Text();
    if (failed != 0) figures += " (" + std::to_string(failed) + " failed)";
    printf("| %5zu | %13.1f ms | %13.1f ms | %17s |\n", v, seconds.back() * 1e3,
           seconds[kCalls / 2] * 1e3, figures.c_str());
  }
}

// ---------------------------------------------------------------------------
// 9. MeasureShort at small max_skip: v adds (v + 5 instructions a call with
// the call itself) for max_skip 1 to 64 and the default; each cell the
// figure less v, and its relative error. A record is right when within
// max(1 instruction, 2%) of the truth or three of its errors.

void BenchSmallMaxSkip() {
  const size_t skips[] = {1, 2, 4, 8, 16, 64, zem::Params().max_skip};
  printf(
      "\n9. MeasureShort at small max_skip: figure - v (relative error) for v "
      "adds, truth v + %.0f\n",
      zem_test::kJumpAddsConstant);
  printf("| %5s |", "v");
  for (const size_t skip : skips) printf(" max_skip %-6zu |", skip);
  printf(" %5s |\n|-------|", "off");
  for (size_t i = 0; i < sizeof(skips) / sizeof(skips[0]); ++i) {
    printf("-----------------|");
  }
  printf("-------|\n");
  for (const size_t v : {size_t{1}, size_t{16}, size_t{64}, size_t{1024}}) {
    printf("| %5zu |", v);
    int off = 0;
    for (const size_t skip : skips) {
      zem::Params p;
      p.max_skip = skip;
      zem::Result r[1];
      if (zem::MeasureShort(&zem_test::JumpAdds, nullptr, &v, 1, r, p) != 1) {
        printf(" %15s |", "no record");
        continue;
      }
      const double figure = r[0].ticks_per_call * 16.0;
      const double truth = static_cast<double>(v) + zem_test::kJumpAddsConstant;
      const double miss = std::abs(figure - truth);
      off += miss > std::max(1.0, 0.02 * truth) &&
             miss > 3.0 * r[0].worst_rel_mad * figure;
      printf(" %6.2f (%5.2f%%) |", figure - static_cast<double>(v),
             r[0].worst_rel_mad * 100.0);
    }
    printf(" %5d |\n", off);
  }
}

// ---------------------------------------------------------------------------
// 10. A cost that varies from call to call: a function whose every 50th call
// (of the program) loops 1000 times as long, one size n at a time, and three
// inputs of one whose every input's every 50th call loops 50 times as long.
// The truth is the mean over calls; MeasureShort's figure and error, and
// MeasureShortCounts' ticks and instructions, with default Params and with
// ten times the default batch_seconds.

// Warnings of the measurements in a table, printed after it.
std::vector<std::string> table_notes;
void NoteWarning(const char*, int, const char* message) {
  table_notes.push_back(message);
}

// The warnings of a table, one line per kind (the text without its
// figures): how many, and the first.
void PrintNotesByKind() {
  std::vector<std::pair<std::string, std::string>> kinds;  // kind, first
  std::vector<int> counts;
  for (const std::string& note : table_notes) {
    std::string kind;
    for (const char c : note) {
      if ((c < '0' || c > '9') && c != '.' && c != '-') kind += c;
    }
    size_t k = 0;
    while (k < kinds.size() && kinds[k].first != kind) ++k;
    if (k == kinds.size()) {
      kinds.push_back({kind, note});
      counts.push_back(0);
    }
    ++counts[k];
  }
  for (size_t k = 0; k < kinds.size(); ++k) {
    printf("warning (%d of this kind; the first): %s", counts[k],
           kinds[k].second.c_str());
    if (kinds[k].second.back() != '\n') printf("\n");
  }
}

void BenchVaryingCost() {
  const zem::WarnHandler previous = zem::SetWarnFunc(&NoteWarning);
  table_notes.clear();
  printf(
      "\n10. A cost that varies: instructions per call, the mean over calls "
      "(the truth) against MeasureShort and MeasureShortCounts\n");
  printf("| %-23s | %5s | %9s | %-17s | %20s | %27s |\n", "function", "n",
         "mean", "Params", "MeasureShort", "MeasureShortCounts: ticks,");
  printf("| %-23s | %5s | %9s | %-17s | %20s | %27s |\n", "", "", "", "",
         "(error)", "instructions (error)");
  printf("|%s|%s|%s|%s|%s|%s|\n", "-------------------------", "-------",
         "-----------", "-------------------", "----------------------",
         "-----------------------------");
  const auto row = [](const char* name, zem::BenchFunc func,
                      const std::vector<size_t>& inputs,
                      const zem::Params& params, const char* params_name) {
    const std::vector<double> truths = zem_test::MeansOverCalls(func, inputs);
    std::vector<zem::Result> plain(inputs.size());
    std::vector<zem::CountedResult> counted(inputs.size());
    const size_t num_plain = zem::MeasureShort(
        func, nullptr, inputs.data(), inputs.size(), plain.data(), params);
    const size_t num_counted = zem::MeasureShortCounts(
        func, nullptr, inputs.data(), inputs.size(), counted.data(), params);
    for (size_t i = 0; i < inputs.size(); ++i) {
      char figure[40] = "no record", counts[40] = "no record";
      if (num_plain == inputs.size()) {
        snprintf(figure, sizeof(figure), "%.1f (%.2f%%)",
                 plain[i].ticks_per_call * 16.0,
                 plain[i].worst_rel_mad * 100.0);
      }
      if (num_counted == inputs.size()) {
        snprintf(counts, sizeof(counts), "%.1f, %.1f (%.2f%%)",
                 counted[i].ticks.ticks_per_call * 16.0,
                 counted[i].counts.per_call[zem::kCallInstructions],
                 counted[i].ticks.worst_rel_mad * 100.0);
      }
      printf("| %-23s | %5zu | %9.1f | %-17s | %20s | %27s |\n", name,
             inputs[i], truths[i], params_name, figure, counts);
    }
  };
  const zem::Params longer = zem_test::LongerParams();
  for (const size_t n : {size_t{8}, size_t{64}, size_t{512}}) {
    row("every 50th call 1000x", &zem_test::EveryFiftiethSlow, {n},
        zem::Params(), "default");
  }
  for (const size_t n : {size_t{8}, size_t{64}, size_t{512}}) {
    row("every 50th call 1000x", &zem_test::EveryFiftiethSlow, {n}, longer,
        "batch_seconds x10");
  }
  row("three inputs, each 50x", &zem_test::EachInputsFiftiethSlow,
      zem_test::kThreeInputs, zem::Params(), "default");
  row("three inputs, each 50x", &zem_test::EachInputsFiftiethSlow,
      zem_test::kThreeInputs, longer, "batch_seconds x10");
  zem::SetWarnFunc(previous);
  printf("(errors are MeasureShort's and MeasureShortCounts' worst_rel_mad)\n");
  for (const std::string& note : table_notes) {
    printf("warning: %s", note.c_str());
  }
}

// ---------------------------------------------------------------------------
// 12. What a real program and machine bring into the timed calls, on the
// exact clock: kernel work inside the function, rare slow calls, a signal
// handler, a short input beside far longer ones. The truth is the mean over
// calls timed by hand (guest nanoseconds, one per instruction; kernel work
// and the handler's time included), the function's own calls back to back;
// every entry point measures each case kBusyRuns times with default Params.
// A record is honest when it lies within three of its stated errors of the
// truth; Measure states a deviation (worst_rel_mad), not an error, and is
// shown for comparison.

// A case: the function, its inputs, the input whose record is compared, the
// calls its truth is timed over (0: 40 periods of its slow calls), what runs
// before the truth and before every measurement, and a signal handler's
// period while it is measured (0: none).
struct BusyCase {
  const char* name;
  zem::BenchFunc func;
  std::vector<size_t> inputs;
  size_t input;
  size_t truth_calls;
  void (*before)();
  long signal_ns;
};

constexpr int kBusyRuns = 3;
constexpr size_t kBusyAdds = 256;

void FreshPages() { zem_test::FreshPages(); }
void SlowCallsPerMs03() { zem_test::SetRareSlow(0.3, 0.10, kBusyAdds); }
void SlowCallsPerMs1() { zem_test::SetRareSlow(1.0, 0.10, kBusyAdds); }
void SlowCallsPerMs3() { zem_test::SetRareSlow(3.0, 0.10, kBusyAdds); }

// Nanoseconds of a record, and its relative error (or deviation).
struct BusyFigure {
  bool recorded;
  double ns, error;
};

BusyFigure BusyMeasure(int entry, const BusyCase& c) {
  if (c.before != nullptr) c.before();
  std::vector<zem::CountedResult> counted(c.inputs.size());
  std::vector<zem::Result> records(c.inputs.size());
  size_t n = 0;
  if (entry == 0) {
    n = zem::MeasureShort(c.func, nullptr, c.inputs.data(), c.inputs.size(),
                          records.data(), zem::Params());
  } else if (entry == 1) {
    n = zem::MeasureShortCounts(c.func, nullptr, c.inputs.data(),
                                c.inputs.size(), counted.data(), zem::Params());
    for (size_t i = 0; i < n; ++i) records[i] = counted[i].ticks;
  } else {
    n = zem::Measure(c.func, nullptr, c.inputs.data(), c.inputs.size(),
                     records.data(), zem::Params());
  }
  for (size_t i = 0; i < n; ++i) {
    if (records[i].input_value == c.input) {
      return {true, records[i].ticks_per_call * 16.0, records[i].worst_rel_mad};
    }
  }
  return {false, 0.0, 0.0};
}

void BenchBusyCases() {
  const zem::WarnHandler previous = zem::SetWarnFunc(&NoteWarning);
  table_notes.clear();
  zem_test::InitCrc();
  std::vector<size_t> beside_long(8, zem_test::kCrcBytes);
  beside_long[3] = 16;
  const std::vector<size_t> adds = {kBusyAdds};
  const BusyCase cases[] = {
      {"getpid in every call", &zem_test::AddsAndGetpid, adds, kBusyAdds, 4000,
       nullptr, 0},
      {"sleep every 16th call", &zem_test::AddsSleepEvery16th, adds, kBusyAdds,
       1600, nullptr, 0},
      {"page fault every 16th call", &zem_test::AddsFaultEvery16th, adds,
       kBusyAdds, 16000, &FreshPages, 0},
      {"slow calls 0.3/ms, +10%", &zem_test::AddsRareSlow, adds, kBusyAdds, 0,
       &SlowCallsPerMs03, 0},
      {"slow calls 1/ms, +10%", &zem_test::AddsRareSlow, adds, kBusyAdds, 0,
       &SlowCallsPerMs1, 0},
      {"slow calls 3/ms, +10%", &zem_test::AddsRareSlow, adds, kBusyAdds, 0,
       &SlowCallsPerMs3, 0},
      {"a signal every 150 us", &zem_test::JumpAdds, adds, kBusyAdds, 20000,
       nullptr, 150000},
      {"CRC-32 of 16 bytes alone",
       &zem_test::Crc32,
       {16},
       16,
       4000,
       nullptr,
       0},
      {"... beside 7 of 64 KiB", &zem_test::Crc32, beside_long, 16, 4000,
       nullptr, 0},
  };
  printf(
      "\n12. A busy machine's cases on the exact clock: ns per call, the mean "
      "over calls (truth) against each entry point, %d runs each, default "
      "Params\n",
      kBusyRuns);
  printf("| %-26s | %7s | %-18s | %-48s | %6s |\n", "case", "truth",
         "entry point", "figures (relative error)", "honest");
  printf("|%s|%s|%s|%s|%s|\n", "----------------------------", "---------",
         "--------------------",
         "--------------------------------------------------", "--------");
  const char* const entries[] = {"MeasureShort", "MeasureShortCounts",
                                 "Measure (rel_mad)"};
  int honest_all[3] = {0, 0, 0}, records_all[3] = {0, 0, 0};
  for (const BusyCase& c : cases) {
    const zem_test::SignalEvery signals(c.signal_ns);
    if (c.before != nullptr) c.before();
    const size_t calls =
        c.truth_calls != 0 ? c.truth_calls : 40 * zem_test::slow_period;
    const double truth = zem_test::MeanCallNanoseconds(c.func, c.input, calls);
    for (int entry = 0; entry < 3; ++entry) {
      std::string cells;
      int honest = 0;
      for (int r = 0; r < kBusyRuns; ++r) {
        const BusyFigure f = BusyMeasure(entry, c);
        char cell[48] = "no record";
        if (f.recorded) {
          snprintf(cell, sizeof(cell), "%.1f (%.2f%%)", f.ns, f.error * 100.0);
          honest += std::abs(f.ns - truth) <= 3.0 * f.error * f.ns;
          ++records_all[entry];
        }
        cells += (r != 0 ? ", " : "") + std::string(cell);
      }
      honest_all[entry] += honest;
      printf("| %-26s | %7.1f | %-18s | %-48s | %4d/%d |\n",
             entry == 0 ? c.name : "", truth, entries[entry], cells.c_str(),
             honest, kBusyRuns);
    }
  }
  zem::SetWarnFunc(previous);
  const int runs =
      kBusyRuns * static_cast<int>(sizeof(cases) / sizeof(cases[0]));
  printf(
      "(honest: within three of its stated errors of the truth; of %d runs, "
      "MeasureShort %d honest of %d records, MeasureShortCounts %d of %d, "
      "Measure %d of %d; the signal's case without the signal: %.1f ns)\n",
      runs, honest_all[0], records_all[0], honest_all[1], records_all[1],
      honest_all[2], records_all[2],
      zem_test::MeanCallNanoseconds(&zem_test::JumpAdds, kBusyAdds, 20000));
  PrintNotesByKind();
}

// ---------------------------------------------------------------------------
// 13. Back to back on a clock that follows the host (argument "noisy", for
// the machine without instruction counting): kPairs pairs of figures of one
// function, each pair two calls of one entry point in a row (one input,
// default Params), for chains of 16, 256 and 1024 adds. A pair disagrees
// when its figures lie more than three combined standard errors apart
// (the root of the sum of their squares); the share of calls that gave a
// record, and the errors' and the differences' medians.

template <class Entry>
void BackToBackRow(const char* name, int adds, zem::BenchFunc func,
                   Entry&& entry) {
  constexpr int kPairs = 20;
  int records = 0, pairs = 0, apart = 0;
  std::vector<double> errors, distances;
  double worst = 0.0;
  for (int p = 0; p < kPairs; ++p) {
    double figure[2], error[2];
    int got = 0;
    for (int k = 0; k < 2; ++k) {
      zem::Result r;
      if (entry(func, &r)) {
        figure[got] = r.ticks_per_call;
        error[got] = r.worst_rel_mad * r.ticks_per_call;
        errors.push_back(r.worst_rel_mad);
        ++got;
      }
    }
    records += got;
    if (got != 2) continue;
    ++pairs;
    const double combined =
        std::sqrt(error[0] * error[0] + error[1] * error[1]);
    const double distance = std::abs(figure[0] - figure[1]) / combined;
    distances.push_back(distance);
    worst = std::max(worst, distance);
    apart += distance > 3.0;
  }
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  printf("| %-18s | %5d | %8d/%d | %9d/%d | %9.2f%% | %14.2f | %8.1f |\n", name,
         adds, apart, pairs, records, 2 * kPairs, 100.0 * median(errors),
         median(distances), worst);
}

template <int kAdds>
void BackToBackChain() {
  const auto plain = [](zem::BenchFunc f, zem::Result* r) {
    const size_t input = 1;
    return zem::MeasureShort(f, nullptr, &input, 1, r, zem::Params()) == 1;
  };
  const auto counted = [](zem::BenchFunc f, zem::Result* r) {
    const size_t input = 1;
    zem::CountedResult c;
    if (zem::MeasureShortCounts(f, nullptr, &input, 1, &c, zem::Params()) !=
        1) {
      return false;
    }
    *r = c.ticks;
    return true;
  };
  BackToBackRow("MeasureShort", kAdds, &AddChain<kAdds>, plain);
  BackToBackRow("MeasureShortCounts", kAdds, &AddChain<kAdds>, counted);
}

void BenchNoisy() {
  table_notes.clear();
  const zem::WarnHandler previous = zem::SetWarnFunc(&NoteWarning);
  printf(
      "\n13. Back to back on the host's clock: 20 pairs of figures per row, "
      "one input, default Params\n");
  printf("| %-18s | %5s | %10s | %11s | %10s | %14s | %8s |\n", "entry point",
         "adds", "apart > 3", "records", "median err", "median |a-b|/e",
         "worst");
  printf("|%s|%s|%s|%s|%s|%s|%s|\n", "--------------------", "-------",
         "------------", "-------------", "------------", "----------------",
         "----------");
  BackToBackChain<16>();
  BackToBackChain<256>();
  BackToBackChain<1024>();
  zem::SetWarnFunc(previous);
  printf(
      "(apart > 3: pairs whose figures differ by more than three combined "
      "errors, of the pairs where both gave a record)\n");
  PrintNotesByKind();
}

// ---------------------------------------------------------------------------
// 11. zem::Measure on many inputs and on costs it is not meant for, against
// the truth, and the counter's calibration against the exact clock's rate.
// Each row's worst record (the one furthest from its truth) with its
// worst_rel_mad; a record is off beyond max(0.5 instruction, 1%).

// Every 64th call of the program sleeps 20 us (a function that waits for a
// device now and then); every call runs v adds.
size_t sleep_calls = 0;
size_t SleepEvery64th(const void* arg, size_t v) {
  if (++sleep_calls % 64 == 0) {
    const timespec pause = {0, 20000};
    nanosleep(&pause, nullptr);
  }
  return zem_test::JumpAdds(arg, v);
}

// Guest nanoseconds (instructions) of one call, the mean over 40 x 64
// consecutive calls: the calling loop less the reading loop.
double MeanOver64Periods(zem::BenchFunc func, size_t v) {
  const std::vector<size_t> list(40 * 64, v);
  double start = zem_test::GuestSeconds();
  zem_call_entries(func, nullptr, list.data(), list.size());
  const double calls = zem_test::GuestSeconds() - start;
  start = zem_test::GuestSeconds();
  zem_read_entries(nullptr, nullptr, list.data(), list.size());
  const double reads = zem_test::GuestSeconds() - start;
  return (calls - reads) * 1e9 / static_cast<double>(list.size());
}

// The calibration's sources: the monotonic clock and the counter.
struct ClockAndCounter {
  static int64_t Nanos() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }
  static uint64_t Ticks() { return zem::platform::ReadTicks(); }
};

void BenchMeasureInputs() {
  printf(
      "\n11. zem::Measure against the truth (1 tick = 16 instructions): "
      "records off beyond max(0.5 instruction, 1%%), the worst record\n");
  printf("| %-25s | %4s | %8s | %11s | %7s | %7s | %16s | %13s | %10s |\n",
         "function", "d", "max_skip", "records off", "worst v", "truth",
         "figure", "worst_rel_mad", "guest time");
  printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "---------------------------",
         "------", "----------", "-------------", "---------", "---------",
         "------------------", "---------------", "------------");
  struct Row {
    const char* name;
    zem::BenchFunc func;
    size_t d;
    size_t max_skip;
  } const rows[] = {
      {"v adds", &zem_test::JumpAdds, 16, 1000},
      {"v adds", &zem_test::JumpAdds, 64, 1000},
      {"v adds", &zem_test::JumpAdds, 256, 1000},
      {"v adds", &zem_test::JumpAdds, 64, 1},
      {"v adds, 64th sleeps 20 us", &SleepEvery64th, 1, 1000},
      {"v adds, 64th sleeps 20 us", &SleepEvery64th, 4, 1000},
  };
  for (const Row& row : rows) {
    const std::vector<size_t> inputs =
        row.d == 1 ? std::vector<size_t>{256} : zem_test::SweepInputs(row.d);
    std::vector<double> truths;
    for (const size_t v : inputs) {
      truths.push_back(row.func == &zem_test::JumpAdds
                           ? static_cast<double>(v) +
                                 zem_test::kJumpAddsConstant
                           : MeanOver64Periods(row.func, v));
    }
    zem::Params params;
    params.max_skip = row.max_skip;
    std::vector<zem::Result> results(inputs.size());
    const double start = zem_test::GuestSeconds();
    const size_t n = zem::Measure(row.func, nullptr, inputs.data(),
                                  inputs.size(), results.data(), params);
    const double seconds = zem_test::GuestSeconds() - start;
    if (n != inputs.size()) {
      printf(
          "| %-25s | %4zu | %8zu | %11s | %7s | %7s | %16s | %13s | %10s |\n",
          row.name, row.d, row.max_skip, "failed", "-", "-", "-", "-", "-");
      continue;
    }
    int off = 0;
    size_t worst = 0;
    for (size_t i = 0; i < n; ++i) {
      const double miss =
          std::abs(results[i].ticks_per_call * 16.0 - truths[i]);
      off += miss > std::max(0.5, 0.01 * truths[i]);
      if (miss > std::abs(results[worst].ticks_per_call * 16.0 - truths[worst]))
        worst = i;
    }
    char off_text[24], figure[24];
    snprintf(off_text, sizeof(off_text), "%d of %zu", off, n);
    snprintf(
        figure, sizeof(figure), "%.2f (%+.1f%%)",
        results[worst].ticks_per_call * 16.0,
        100.0 * (results[worst].ticks_per_call * 16.0 / truths[worst] - 1.0));
    printf(
        "| %-25s | %4zu | %8zu | %11s | %7zu | %7.1f | %16s | %12.3f%% |"
        " %8.1f s |\n",
        row.name, row.d, row.max_skip, off_text, results[worst].input_value,
        truths[worst], figure, results[worst].worst_rel_mad * 100.0, seconds);
  }
  const double rate = zem::platform::InvariantTicksPerSecond();
  printf(
      "InvariantTicksPerSecond: %.1f, the exact clock's 62500000 %+.2f ppm\n",
      rate, (rate / 62.5e6 - 1.0) * 1e6);
}

// Calibrations in a row (argument "calibration"), each of the two ways,
// bracketed and one-sided (as before), against the counter's nominal rate,
// the machine loaded by two processes that spin beside this one, so that
// the scheduler preempts the calibration now and then.
void BenchCalibration() {
  uint64_t nominal;
  asm volatile("mrs %0, cntfrq_el0" : "=r"(nominal));
  printf("calibration against the nominal %" PRIu64
         " ticks per second, two spinning processes beside it\n",
         nominal);
  pid_t spinners[2];
  for (pid_t& spinner : spinners) {
    spinner = fork();
    if (spinner == 0) {
      for (;;) asm volatile("");
    }
  }
  double worst[2] = {0.0, 0.0};
  for (int i = 0; i < 20; ++i) {
    const double rates[2] = {
        zem::internal::MeasureTicksPerSecondWith<ClockAndCounter>(),
        zem_test::OneSidedTicksPerSecond<ClockAndCounter>()};
    printf("bracketed %+.4f%%, one-sided %+.4f%%\n",
           (rates[0] / nominal - 1.0) * 100.0,
           (rates[1] / nominal - 1.0) * 100.0);
    for (int k = 0; k < 2; ++k) {
      const double error = rates[k] / nominal - 1.0;
      if (std::abs(error) > std::abs(worst[k])) worst[k] = error;
    }
  }
  for (const pid_t spinner : spinners) {
    if (spinner > 0) {
      kill(spinner, SIGKILL);
      waitpid(spinner, nullptr, 0);
    }
  }
  printf("worst: bracketed %+.4f%%, one-sided %+.4f%%\n", worst[0] * 100.0,
         worst[1] * 100.0);
}

// ---------------------------------------------------------------------------
// 14-17. Tuning (zem/variant_tuning.h) with its default settings: what it
// costs, the DotI8 table and a table whose best target pays a known setup
// cost tuned, and its decisions on the host's clock.

template <size_t kExtra>
size_t ExtraAdds(size_t n) {
  return zem_test::JumpAdds(nullptr, n + kExtra);
}
// Four variants, each 16 adds dearer than the next lesser one.
using FourTable =
    zem::DispatchTable<size_t(size_t),
                       zem::Variant<zem::kTargetScalable, &ExtraAdds<48>>,
                       zem::Variant<zem::kTargetAdvSimdDotBf16, &ExtraAdds<32>>,
                       zem::Variant<zem::kTargetAdvSimd, &ExtraAdds<16>>,
                       zem::Variant<zem::kTargetFallback, &ExtraAdds<0>>>;
size_t CallFour(const void*, size_t n) { return FourTable::Call(n); }

// 64 adds more than the fallback at every input.
size_t SetupAdds(size_t n) { return zem_test::JumpAdds(nullptr, n + 64); }
size_t PlainAdds(size_t n) { return zem_test::JumpAdds(nullptr, n); }
using SetupTable =
    zem::DispatchTable<size_t(size_t),
                       zem::Variant<zem::kTargetAdvSimd, &SetupAdds>,
                       zem::Variant<zem::kTargetFallback, &PlainAdds>>;
size_t CallSetup(const void*, size_t n) { return SetupTable::Call(n); }

// Instructions per call of `func` at input n, less the loop's.
double PerBenchCall(zem::BenchFunc func, size_t n) {
  constexpr size_t kCalls = 10000;
  const double empty = Instructions([] { EmptyLoop(kCalls); });
  return (Instructions([&] {
            for (size_t i = 0; i < kCalls; ++i) {
              size_t r = func(nullptr, n);
              asm volatile("" : "+r"(r));
            }
          }) -
          empty) /
         kCalls;
}
size_t DirectSetup(const void*, size_t n) { return SetupAdds(n); }
size_t DirectPlain(const void*, size_t n) { return PlainAdds(n); }

// "kept", "failed", or "NAME chosen".
std::string OutcomeText(const zem::TuningResult& r) {
  switch (r.outcome) {
    case zem::TuningResult::kChosen:
      return std::string(zem::NameOfTarget(r.chosen)) + " chosen";
    case zem::TuningResult::kKept:
      return "kept";
    default:
      return "failed";
  }
}

// Runs this program again as "zem-bench fresh WHAT" and waits for it: a
// process of its own, which starts without the library's one-time
// calibrations (this one made them long ago).
void InFreshProcess(const char* what) {
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    char* const argv[] = {const_cast<char*>("zem-bench"),
                          const_cast<char*>("fresh"), const_cast<char*>(what),
                          nullptr};
    execv("/proc/self/exe", argv);
    _exit(127);
  }
  if (child > 0) waitpid(child, nullptr, 0);
}

// Guest seconds of Tune<Table> over `inputs` (nullptr weights), and its
// outcome; the table untuned again afterwards.
template <typename Table>
double TuneSeconds(zem::BenchFunc func, const uint8_t* arg,
                   const std::vector<size_t>& inputs, std::string* outcome) {
  const double start = zem_test::GuestSeconds();
  const zem::TuningResult r =
      zem::Tune<Table>(func, arg, inputs.data(), nullptr, inputs.size());
  const double seconds = zem_test::GuestSeconds() - start;
  *outcome = OutcomeText(r);
  zem::UndoChoice<Table>();
  return seconds;
}

// A row of section 14, in a fresh process: the first Tune, then the least
// of three more.
template <typename Table>
void TuningCostRow(const char* name, zem::BenchFunc func, const uint8_t* arg,
                   const std::vector<size_t>& inputs) {
  std::string outcome;
  const double first = TuneSeconds<Table>(func, arg, inputs, &outcome);
  double later = 1e9;
  for (int i = 0; i < 3; ++i) {
    later = std::min(later, TuneSeconds<Table>(func, arg, inputs, &outcome));
  }
  printf("| %-38s | %-14s | %11.1f ms | %11.1f ms | %-15s |\n", name,
         zem::internal::JoinInputs(inputs).c_str(), first * 1e3, later * 1e3,
         outcome.c_str());
}

// The one-time work alone, each step timed in the order a first
// measurement makes it, in a fresh process.
void TimeCalibrations() {
  double at = zem_test::GuestSeconds();
  const auto lap = [&at] {
    const double now = zem_test::GuestSeconds();
    const double ms = (now - at) * 1e3;
    at = now;
    return ms;
  };
  zem::platform::InvariantTicksPerSecond();
  const double rate = lap();
  zem::internal::CachedTimerResolution();
  const double resolution = lap();
  zem::internal::CachedClockStep();
  const double step = lap();
  zem::internal::CachedClockInterruptions();
  const double probe = lap();
  printf(
      "(first, fresh: the first Tune of a process, its one-time calibrations "
      "included, which take, timed alone in a fresh process: ticks per second "
      "%.1f ms, timer resolution %.1f ms, clock step %.2f ms, the clock's "
      "interruptions %.1f ms, %.1f ms in all; later: the least of three more "
      "Tune calls)\n",
      rate, resolution, step, probe, rate + resolution + step + probe);
}

// What "zem-bench fresh WHAT" runs.
int RunFresh(const std::string& what) {
  if (what == "four") {
    TuningCostRow<FourTable>("4 variants, each 16 adds over the next",
                             &CallFour, nullptr, {16, 256, 1024});
  } else if (what == "dot") {
    TuningCostRow<dot_example::DotI8Table>(
        "DotI8Table (4 variants)", &CallDotTable, DotArg(), {16, 256, 4096});
  } else if (what == "calibrations") {
    TimeCalibrations();
  } else {
    return 2;
  }
  return 0;
}

void BenchTuningCost() {
  printf(
      "\n14. Tuning's cost: zem::Tune with its default settings "
      "(TuningParams: batch_seconds %.5f, max_skip %zu), guest time of the "
      "call (1 ns per instruction)\n",
      zem::TuningParams().batch_seconds, zem::TuningParams().max_skip);
  printf("| %-38s | %-14s | %14s | %14s | %-15s |\n", "table", "inputs",
         "first, fresh", "later, least", "outcome");
  printf("|%s|%s|%s|%s|%s|\n", "----------------------------------------",
         "----------------", "----------------", "----------------",
         "-----------------");
  InFreshProcess("four");
  InFreshProcess("dot");
  InFreshProcess("calibrations");
}

// Ticks and instructions per call of `func` at `n` (MeasureShortCounts,
// Params()); NaN where it failed.
struct CallFigure {
  double ticks = NAN;
  double instructions = NAN;
};
CallFigure MeasureCall(zem::BenchFunc func, const uint8_t* arg, size_t n) {
  zem::CountedResult r;
  CallFigure f;
  if (zem::MeasureShortCounts(func, arg, &n, 1, &r, zem::Params()) == 1) {
    f.ticks = r.ticks.ticks_per_call;
    if (r.counts.IsValid(zem::kCallInstructions)) {
      f.instructions = r.counts.per_call[zem::kCallInstructions];
    }
  }
  return f;
}

// "2.250 [36.00]": ticks and instructions per call.
std::string FigureText(const CallFigure& f) {
  char text[48];
  snprintf(text, sizeof(text), "%.3f [%.2f]", f.ticks, f.instructions);
  return text;
}

void BenchDotI8Tuned() {
  using dot_example::DotI8Table;
  const uint8_t* arg = DotArg();
  printf(
      "\n15. DotI8 (examples/) untuned and tuned, per size: Tune at that size "
      "alone, then the call through DotI8Table measured (MeasureShortCounts, "
      "Params()), ticks [instructions] per call\n");
  printf("| %5s | %-9s | %16s | %-21s | %16s | %15s |\n", "size", "untuned",
         "ticks [instr]", "tuned", "ticks [instr]", "untuned / tuned");
  printf("|%s|%s|%s|%s|%s|%s|\n", "-------", "-----------",
         "------------------", "-----------------------", "------------------",
         "-----------------");
  const size_t sizes[] = {1, 2, 3, 4, 8, 16, 64, 256, 4096};
  for (const size_t n : sizes) {
    const int64_t untuned_target = DotI8Table::Target();
    const CallFigure untuned = MeasureCall(&CallDotTable, arg, n);
    const zem::TuningResult r =
        zem::Tune<DotI8Table>(&CallDotTable, arg, &n, nullptr, 1);
    const CallFigure tuned = MeasureCall(&CallDotTable, arg, n);
    printf("| %5zu | %-9s | %16s | %-21s | %16s | %14.2fx |\n", n,
           zem::NameOfTarget(untuned_target), FigureText(untuned).c_str(),
           OutcomeText(r).c_str(), FigureText(tuned).c_str(),
           untuned.ticks / tuned.ticks);
    zem::UndoChoice<DotI8Table>();
  }
  printf("Tune over the sizes 1 to 4 and 16, weights 8, 4, 2, 1, 1:\n");
  const size_t mix[] = {1, 2, 3, 4, 16};
  const double weights[] = {8, 4, 2, 1, 1};
  zem::Tune<DotI8Table>(&CallDotTable, arg, mix, weights, 5).Print();
  zem::UndoChoice<DotI8Table>();
}

void BenchSetupTuned() {
  printf(
      "\n16. A table whose best target pays a setup at every call (AdvSimd: "
      "64 adds more than Fallback at every size), tuned over its sizes, "
      "weights alike: instructions per call before and after\n");
  const size_t sizes[] = {16, 64, 256, 1024};
  double untuned[4], untuned_over[4];
  for (size_t i = 0; i < 4; ++i) {
    untuned[i] = PerBenchCall(&CallSetup, sizes[i]);
    untuned_over[i] = untuned[i] - PerBenchCall(&DirectSetup, sizes[i]);
  }
  const int64_t before = SetupTable::Target();
  const double start = zem_test::GuestSeconds();
  const zem::TuningResult r =
      zem::Tune<SetupTable>(&CallSetup, nullptr, sizes, nullptr, 4);
  const double seconds = zem_test::GuestSeconds() - start;
  r.Print();
  printf("(tuned in %.1f ms of guest time)\n", seconds * 1e3);
  printf("| %5s | %18s | %18s | %12s | %26s |\n", "size", "untuned instr",
         "tuned instr", "saved", "call over its variant u / t");
  printf("|%s|%s|%s|%s|%s|\n", "-------", "--------------------",
         "--------------------", "--------------",
         "----------------------------");
  for (size_t i = 0; i < 4; ++i) {
    const double tuned = PerBenchCall(&CallSetup, sizes[i]);
    const double tuned_over = tuned - PerBenchCall(&DirectPlain, sizes[i]);
    char untuned_text[32], tuned_text[32], over[32];
    snprintf(untuned_text, sizeof(untuned_text), "%.2f (%s)", untuned[i],
             zem::NameOfTarget(before));
    snprintf(tuned_text, sizeof(tuned_text), "%.2f (%s)", tuned,
             zem::NameOfTarget(SetupTable::Target()));
    snprintf(over, sizeof(over), "%.2f / %.2f", untuned_over[i], tuned_over);
    printf("| %5zu | %18s | %18s | %11.1f%% | %26s |\n", sizes[i], untuned_text,
           tuned_text, 100.0 * (1.0 - tuned / untuned[i]), over);
  }
  zem::UndoChoice<SetupTable>();
}

// Sections 14, 15 and 16 (on the exact clock).
void BenchTuningSections() {
  BenchTuningCost();
  BenchDotI8Tuned();
  BenchSetupTuned();
}

// 17. On the host's clock: tables whose two or three variants differ only in
// the number of adds they run (n x kNum / kDen), so that any clock's ratio
// is the instruction ratio, each tuned 20 times over the sizes 1024, 2048
// and 3072.
template <size_t kNum, size_t kDen>
size_t ScaledAdds(size_t n) {
  return zem_test::JumpAdds(nullptr, n * kNum / kDen);
}
// Dispatch's own variant (AdvSimd) n x kOwnNum / kOwnDen, Fallback
// n x kNum / kDen.
template <size_t kOwnNum, size_t kOwnDen, size_t kNum, size_t kDen>
using PairTable = zem::DispatchTable<
    size_t(size_t),
    zem::Variant<zem::kTargetAdvSimd, &ScaledAdds<kOwnNum, kOwnDen>>,
    zem::Variant<zem::kTargetFallback, &ScaledAdds<kNum, kDen>>>;
template <typename Table>
size_t CallTable(const void*, size_t n) {
  return Table::Call(n);
}
// Own (AdvSimdAes) n x 9/8; AdvSimd 17/16 of that; Fallback n.
using TrioTable =
    zem::DispatchTable<size_t(size_t),
                       zem::Variant<zem::kTargetAdvSimdAes, &ScaledAdds<9, 8>>,
                       zem::Variant<zem::kTargetAdvSimd, &ScaledAdds<153, 128>>,
                       zem::Variant<zem::kTargetFallback, &ScaledAdds<1, 1>>>;

constexpr size_t kNoisySizes[] = {1024, 2048, 3072};
// Instructions of a call beyond its adds: the benchmark's call of the
// wrapper and the table's dispatch (16, the exact clock's figure) and
// JumpAdds' own 5.
constexpr double kCallInstructions = 21.0;

// A variant's instructions over the weighted sizes (weights alike).
double NoisyInstructions(size_t num, size_t den) {
  double sum = 0.0;
  for (size_t n : kNoisySizes) {
    sum += static_cast<double>(n * num / den) + kCallInstructions;
  }
  return sum;
}

// Tunes Table 20 times and prints how often it chose a faster variant
// than dispatch's own, a slower (or equal) one, none. `ratios`: each other
// variant's instructions over dispatch's own, best target first.
template <typename Table>
void NoisyRow(const char* name, std::vector<double> ratios) {
  constexpr int kRuns = 20;
  int faster = 0, slower = 0, kept = 0, failed = 0;
  std::vector<double> errors;
  const double start = zem_test::GuestSeconds();
  for (int run = 0; run < kRuns; ++run) {
    const zem::TuningResult r =
        zem::Tune<Table>(&CallTable<Table>, nullptr, kNoisySizes, nullptr, 3);
    const size_t own = r.comparison.DispatchedRow();
    if (r.outcome == zem::TuningResult::kChosen) {
      size_t row = 0;
      while (r.comparison.variants[row].target != r.chosen) ++row;
      // Rows other than dispatch's own (the first), in order.
      (ratios[row - 1] < 1.0 ? faster : slower) += 1;
    } else if (r.outcome == zem::TuningResult::kKept) {
      ++kept;
    } else {
      ++failed;
    }
    if (own != zem::VariantComparison::kNone &&
        std::isfinite(r.weighted_errors[own])) {
      errors.push_back(r.weighted_errors[own] / r.weighted_ticks[own]);
    }
    zem::UndoChoice<Table>();
  }
  const double seconds = (zem_test::GuestSeconds() - start) / kRuns;
  std::sort(errors.begin(), errors.end());
  std::string shown;
  for (double ratio : ratios) {
    char one[16];
    snprintf(one, sizeof(one), "%s%.4f", shown.empty() ? "" : ", ", ratio);
    shown += one;
  }
  printf(
      "| %-40s | %-14s | %8d/%d | %8d/%d | %5d/%d | %6d | %9.2f%% | %6.1f ms "
      "|\n",
      name, shown.c_str(), faster, kRuns, slower, kRuns, kept, kRuns, failed,
      errors.empty() ? NAN : 100.0 * errors[errors.size() / 2], seconds * 1e3);
}

void BenchNoisyTuning() {
  table_notes.clear();
  const zem::WarnHandler previous = zem::SetWarnFunc(&NoteWarning);
  printf(
      "\n17. Tune on the host's clock: tables whose variants differ only in "
      "their number of adds (dispatch's own first), each tuned 20 times over "
      "the sizes %zu, %zu, %zu (weights alike), default settings\n",
      kNoisySizes[0], kNoisySizes[1], kNoisySizes[2]);
  printf("| %-40s | %-14s | %11s | %11s | %8s | %6s | %10s | %9s |\n",
         "variants", "instr ratio", "faster", "slower", "kept", "failed",
         "median err", "time/tune");
  printf("|%s|%s|%s|%s|%s|%s|%s|%s|\n",
         "------------------------------------------", "----------------",
         "-------------", "-------------", "----------", "--------",
         "------------", "-----------");
  // Every target of the tables, on any processor (the variants are plain
  // code).
  zem::SetSupportedTargetsForTest(zem::kTargetAdvSimdAes | zem::kTargetAdvSimd |
                                  zem::kTargetFallback |
                                  zem::kTargetFallbackLast);
  const double own = NoisyInstructions(1, 1);
  NoisyRow<PairTable<9, 8, 1, 1>>("n x 9/8, Fallback n: 11% faster",
                                  {own / NoisyInstructions(9, 8)});
  NoisyRow<PairTable<1, 1, 17, 16>>("n, Fallback n x 17/16: 6% slower",
                                    {NoisyInstructions(17, 16) / own});
  NoisyRow<PairTable<1, 1, 127, 128>>("n, Fallback n x 127/128",
                                      {NoisyInstructions(127, 128) / own});
  NoisyRow<PairTable<1, 1, 129, 128>>("n, Fallback n x 129/128",
                                      {NoisyInstructions(129, 128) / own});
  NoisyRow<PairTable<1, 1, 1, 1>>("n, Fallback n: the same", {1.0});
  NoisyRow<TrioTable>("n x 9/8, AdvSimd x 17/16, Fallback n",
                      {NoisyInstructions(153, 128) / NoisyInstructions(9, 8),
                       own / NoisyInstructions(9, 8)});
  zem::SetSupportedTargetsForTest(0);
  zem::SetWarnFunc(previous);
  printf(
      "(instr ratio: each other variant's instructions over dispatch's own, "
      "%.0f per call beside the adds; faster, slower: how often Tune chose a "
      "variant with fewer, with as many or more; median err: dispatch's own "
      "weighted figure's relative error)\n",
      kCallInstructions);
  PrintNotesByKind();
}
}  // namespace

// Counters the machine's kernel does not offer warn once each while opening;
// the benchmarks need only the instruction counter, so they are counted here.
int unopened_counters = 0;
void CountUnopened(const char*, int, const char* message) {
  if (strncmp(message, "perf_event_open", 15) == 0) {
    ++unopened_counters;
  } else {
    fprintf(stderr, "zem-bench: warning: %s", message);
  }
}

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "fresh" && argc > 2) return RunFresh(argv[2]);
  if (only == "noisy") {
    BenchNoisy();
    BenchNoisyTuning();
    return 0;
  }
  if (only == "noisy-tune") {
    BenchNoisyTuning();
    return 0;
  }
  if (only == "calibration") {
    BenchCalibration();
    return 0;
  }
  if (only == "measure") {
    BenchMeasureInputs();
    return 0;
  }
  if (only == "measure-256") {
    // zem::Measure on 256 inputs takes minutes of guest time: on request only.
    const SweepRun run = RunSweep(&zem::Measure, zem_test::SweepInputs(256));
    const double line = MedianConstant(run);
    int off = 0;
    double worst = 0.0;
    for (size_t i = 0; i < run.returned; ++i) {
      const double v = static_cast<double>(run.results[i].input_value);
      const double error = Constant(run.results[i]) - line;
      if (std::abs(error) > std::max(2.0, 0.01 * (v + line))) ++off;
      if (std::abs(error) > std::abs(worst)) worst = error;
    }
    printf("Measure, d 256: %d of %zu off v + %.2f, worst %+.1f, %.3f s\n", off,
           run.returned, line, worst, run.seconds);
    return 0;
  }
  if (only == "dot") {
    // The DotI8 comparison alone, with instructions where counters open
    // (also under user-mode emulation, ticks alone).
    BenchDotI8();
    return 0;
  }
  const zem::WarnHandler previous = zem::SetWarnFunc(&CountUnopened);
  PerfCounters::Init();
  zem::SetWarnFunc(previous);
  if (unopened_counters != 0) {
    printf("zem-bench: %d of %d counters are not offered here (unused)\n",
           unopened_counters, PerfCounters::migration + 1);
  }
  PerfCounters::StartAll();
  const PerfCounters probe;
  if (!probe.IsValid(PerfCounters::instructions)) {
    fprintf(stderr,
            "zem-bench: needs the instructions counter (run it in the VM)\n");
    return 1;
  }
  measure_cost = RawInstructions([] {});
  printf(
      "zem-bench: instruction counts exclude a fixed %.0f-instruction cost of "
      "starting and reading the counters\n",
      measure_cost);
  if (only == "tune") {
    BenchUserDispatch();
    BenchTunedDispatch();
    BenchTuningSections();
    return 0;
  }
  if (only == "busy") {
    BenchBusyCases();
    return 0;
  }
  if (only == "honest") {
    BenchSmallMaxSkip();
    BenchVaryingCost();
    return 0;
  }
  if (only != "sweep") {
    BenchDispatch();
    BenchUserDispatch();
    BenchTunedDispatch();
    BenchMeasure();
    BenchSort();
    BenchAllocation();
    BenchMeasureShort();
    BenchDotI8();
  }
  BenchSweep();
  BenchSingleInput();
  BenchSmallMaxSkip();
  BenchVaryingCost();
  if (only != "sweep") BenchMeasureInputs();
  BenchBusyCases();
  if (only != "sweep") BenchTuningSections();
  return 0;
}
