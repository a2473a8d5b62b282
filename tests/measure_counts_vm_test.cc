// MeasureShortCounts on the exact clock: run in the test virtual machine
// under -icount shift=0, where one instruction takes 1 ns of virtual time (16
// per counter tick) and the emulated processor counts its instructions
// exactly. The functions measured cost exactly v adds (or v taken branches)
// plus a constant.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/busy_cases.h"
#include "tests/support/jump_adds.h"
#include "tests/support/live_allocations.h"
#include "tests/support/varying_cost.h"
#include "tests/support/warnings.h"
#include "zem/nanobenchmark.h"

namespace {

constexpr double kInstructionsPerTick = 16.0;
constexpr size_t kMaxJumpBranches = 64;

// `input` taken branches, each to the next instruction, by a jump into an
// unrolled block of kMaxJumpBranches; input <= kMaxJumpBranches.
__attribute__((noinline)) size_t JumpBranches(const void*, size_t input) {
  size_t x = input;
  asm volatile(
      "adr x9, 1f\n\t"
      "sub x9, x9, %1, lsl #2\n\t"
      "br x9\n\t"
      ".rept 64\n\t"
      "b .+4\n\t"
      ".endr\n"
      "1:"
      : "+r"(x)
      : "r"(input)
      : "x9");
  return x;
}

struct Timed {
  std::vector<zem::CountedResult> results;
  double seconds;
};

Timed MeasureCounts(zem::BenchFunc func, const std::vector<size_t>& inputs,
                    const zem::Params& params = zem::Params()) {
  Timed run;
  run.results.resize(inputs.size());
  const double start = zem_test::GuestSeconds();
  const size_t n = zem::MeasureShortCounts(
      func, nullptr, inputs.data(), inputs.size(), run.results.data(), params);
  run.seconds = zem_test::GuestSeconds() - start;
  run.results.resize(n);
  return run;
}

// Guest seconds of MeasureShort for the same function and inputs.
double MeasureShortSeconds(zem::BenchFunc func,
                           const std::vector<size_t>& inputs) {
  std::vector<zem::Result> results(inputs.size());
  const double start = zem_test::GuestSeconds();
  const size_t n =
      zem::MeasureShort(func, nullptr, inputs.data(), inputs.size(),
                        results.data(), zem::Params());
  const double seconds = zem_test::GuestSeconds() - start;
  EXPECT_EQ(n, std::set<size_t>(inputs.begin(), inputs.end()).size());
  return seconds;
}

// Instructions of a record beyond its adds, by its ticks and by its count.
double TickConstant(const zem::CountedResult& r) {
  return r.ticks.ticks_per_call * kInstructionsPerTick -
         static_cast<double>(r.ticks.input_value);
}
double CountConstant(const zem::CountedResult& r) {
  return r.counts.per_call[zem::kCallInstructions] -
         static_cast<double>(r.ticks.input_value);
}

class MeasureCountsVmTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The clock's calibration on the process's first use is not the
    // benchmark's time.
    const Timed warm = MeasureCounts(&zem_test::JumpAdds, {64});
    ASSERT_EQ(warm.results.size(), 1u);
    const zem::CountedResult& r = warm.results[0];
    ASSERT_TRUE(r.counts.IsValid(zem::kCallInstructions));
    line_ = CountConstant(r);
    printf("constant: %.2f instructions by count, %.2f by ticks; valid %#x\n",
           line_, TickConstant(r), r.counts.valid_bits);
    // The count's constant is the tick figure's, within that figure's
    // tolerance (the ticks' step is 16 instructions).
    EXPECT_NEAR(line_, TickConstant(r), 2.0);
    // What a figure includes: the call instruction, the function's own
    // instructions and its return.
    EXPECT_EQ(line_, zem_test::kJumpAddsConstant);
  }
  // The instructions of v = 64 beyond its adds.
  static double line_;

  // Every record on the line v + line_ within half an instruction, counted
  // throughout, and the time at most 1.5 times MeasureShort's.
  static void ExpectExact(const Timed& run, const std::vector<size_t>& inputs) {
    const std::set<size_t> distinct(inputs.begin(), inputs.end());
    ASSERT_EQ(run.results.size(), distinct.size());
    for (const zem::CountedResult& r : run.results) {
      ASSERT_TRUE(r.counts.IsValid(zem::kCallInstructions));
      EXPECT_NEAR(CountConstant(r), line_, 0.5) << "v " << r.ticks.input_value;
      EXPECT_EQ(r.counts.scale[zem::kCallInstructions], 1.0f);
    }
    const double short_seconds =
        MeasureShortSeconds(&zem_test::JumpAdds, inputs);
    printf("%zu inputs from %zu: %.4f s with counts, %.4f s without\n",
           distinct.size(), *distinct.begin(), run.seconds, short_seconds);
    EXPECT_LE(run.seconds, 1.5 * short_seconds);
  }

 private:
  zem_test::WarningRecorder recorder_;

 protected:
  void TearDown() override { EXPECT_TRUE(zem_test::warnings.empty()); }
};
double MeasureCountsVmTest::line_ = 0.0;

// One input, functions of 1 to 4096 adds (and the constant).
TEST_F(MeasureCountsVmTest, InstructionsExactAtAnyLength) {
  for (const size_t v : {size_t{1}, size_t{4}, size_t{64}, size_t{1024},
                         zem_test::kMaxJumpAdds}) {
    const std::vector<size_t> inputs = {v};
    ExpectExact(MeasureCounts(&zem_test::JumpAdds, inputs), inputs);
  }
}

// 16 distinct inputs whose costs differ, 64 to 1024 adds.
TEST_F(MeasureCountsVmTest, InstructionsExactForSixteenInputs) {
  const std::vector<size_t> inputs = zem_test::SweepInputs(16);
  ExpectExact(MeasureCounts(&zem_test::JumpAdds, inputs), inputs);
}

// v taken branches: v more branches than none, where the processor counts
// branches; the instructions grow by v as well.
TEST_F(MeasureCountsVmTest, TakenBranchesExact) {
  const std::vector<size_t> inputs = {0, 1, 8, kMaxJumpBranches};
  const Timed run = MeasureCounts(&JumpBranches, inputs);
  ASSERT_EQ(run.results.size(), inputs.size());
  const zem::CountedResult& none = run.results[0];
  for (const zem::CountedResult& r : run.results) {
    const double v = static_cast<double>(r.ticks.input_value);
    ASSERT_TRUE(r.counts.IsValid(zem::kCallInstructions));
    EXPECT_NEAR(r.counts.per_call[zem::kCallInstructions] -
                    none.counts.per_call[zem::kCallInstructions],
                v, 0.5);
    printf("%2.0f taken branches: %.2f instructions", v,
           r.counts.per_call[zem::kCallInstructions]);
    if (r.counts.IsValid(zem::kCallBranches)) {
      EXPECT_NEAR(r.counts.per_call[zem::kCallBranches] -
                      none.counts.per_call[zem::kCallBranches],
                  v, 0.5);
      printf(", %.2f branches", r.counts.per_call[zem::kCallBranches]);
    }
    printf("\n");
  }
}

// The three entry points read one figure for one function: the call, the
// function and its return, v + 5 instructions for v adds, within half an
// instruction by ticks and exactly by count. Before, MeasureShort and
// MeasureShortCounts read v + 9 (the extra from the loop around the calls)
// and Measure v + 6.
TEST_F(MeasureCountsVmTest, EntryPointsReadOneFigure) {
  for (const size_t v : {size_t{16}, size_t{64}}) {
    zem::Result measured[1], short_measured[1];
    ASSERT_EQ(zem::Measure(&zem_test::JumpAdds, nullptr, &v, 1, measured,
                           zem::Params()),
              1u);
    ASSERT_EQ(zem::MeasureShort(&zem_test::JumpAdds, nullptr, &v, 1,
                                short_measured, zem::Params()),
              1u);
    const Timed counted = MeasureCounts(&zem_test::JumpAdds, {v});
    ASSERT_EQ(counted.results.size(), 1u);
    const zem::CountedResult& r = counted.results[0];
    const double truth = static_cast<double>(v) + zem_test::kJumpAddsConstant;
    const double figures[] = {
        measured[0].ticks_per_call * kInstructionsPerTick,
        short_measured[0].ticks_per_call * kInstructionsPerTick,
        r.ticks.ticks_per_call * kInstructionsPerTick,
        r.counts.per_call[zem::kCallInstructions]};
    printf(
        "%4zu adds: Measure %.2f, MeasureShort %.2f, MeasureShortCounts "
        "%.2f by ticks, %.2f by count (errors %.2f%%, %.2f%%, %.2f%%)\n",
        v, figures[0], figures[1], figures[2], figures[3],
        measured[0].worst_rel_mad * 100.0,
        short_measured[0].worst_rel_mad * 100.0, r.ticks.worst_rel_mad * 100.0);
    for (const double figure : figures) EXPECT_NEAR(figure, truth, 0.5) << v;
    EXPECT_EQ(figures[3], truth) << v;
  }
}

// A cost that varies from call to call: the ticks and the counts of one
// record are the same mean over calls (on this clock, equal within 2%), each
// within three of the record's errors of the truth; or no record and a
// warning. One input at a time (every 50th call of the program 1000 times as
// slow), then three inputs (every input's every 50th call 50 times as
// slow, with ten times the default batch_seconds). Before, ticks and
// counts of one record disagreed up to 12 times.
TEST_F(MeasureCountsVmTest, TicksAndCountsGiveOneMeanOverCalls) {
  const auto check = [](const zem::CountedResult& r, double truth) {
    ASSERT_TRUE(r.counts.IsValid(zem::kCallInstructions));
    const double ticks = r.ticks.ticks_per_call * kInstructionsPerTick;
    const double count = r.counts.per_call[zem::kCallInstructions];
    const double allowed = 3.0 * r.ticks.worst_rel_mad * ticks;
    printf(
        "n %3zu: mean %8.1f, %8.1f by ticks, %8.1f by count (error "
        "%.2f%%)\n",
        r.ticks.input_value, truth, ticks, count,
        r.ticks.worst_rel_mad * 100.0);
    EXPECT_NEAR(ticks, count, 0.02 * count) << r.ticks.input_value;
    EXPECT_NEAR(ticks, truth, std::max(allowed, 0.02 * truth))
        << r.ticks.input_value;
    EXPECT_NEAR(count, truth, std::max(allowed, 0.02 * truth))
        << r.ticks.input_value;
  };
  for (const size_t n : {size_t{8}, size_t{64}, size_t{512}}) {
    const double truth =
        zem_test::MeanCallInstructions(&zem_test::EveryFiftiethSlow, n);
    const Timed run = MeasureCounts(&zem_test::EveryFiftiethSlow, {n});
    if (run.results.empty()) {
      std::string why;
      EXPECT_TRUE(zem_test::TakeOneNotResolved(&why)) << n << ": " << why;
      EXPECT_NE(n, 8u);
      continue;
    }
    check(run.results[0], truth);
  }
  const std::vector<double> truths = zem_test::MeansOverCalls(
      &zem_test::EachInputsFiftiethSlow, zem_test::kThreeInputs);
  const Timed run =
      MeasureCounts(&zem_test::EachInputsFiftiethSlow, zem_test::kThreeInputs,
                    zem_test::LongerParams());
  ASSERT_EQ(run.results.size(), truths.size());
  for (size_t i = 0; i < truths.size(); ++i) check(run.results[i], truths[i]);
}

// What a real program brings into the timed calls: kernel work inside the
// function (a system call in every call, a page fault every 16th), slow
// calls at one per millisecond that add a tenth to the mean, a signal
// handler every 150 us. Every record of MeasureShort and MeasureShortCounts
// lies within three of its errors of the mean over calls timed by hand, or
// there is no record and one warning says it is not resolved. Before,
// MeasureShortCounts read the system call's calls 8% off with an error of
// 0.04% (its user-mode counts, steady, took the ticks' slower samples for
// interrupts), and both read the slow calls' typical call, 9% low, with
// errors of 0.04%.
void FreshPages() { zem_test::FreshPages(); }
void OnePerMillisecond() { zem_test::SetRareSlow(1.0, 0.10, 256); }

TEST_F(MeasureCountsVmTest, KernelWorkSlowCallsAndSignalsAreTheCost) {
  const struct {
    const char* name;
    zem::BenchFunc func;
    void (*before)();
    size_t truth_calls;
    long signal_ns;
  } cases[] = {
      {"getpid in every call", &zem_test::AddsAndGetpid, nullptr, 4000, 0},
      {"page fault every 16th call", &zem_test::AddsFaultEvery16th, &FreshPages,
       16000, 0},
      {"slow calls once per ms", &zem_test::AddsRareSlow, &OnePerMillisecond,
       160000, 0},
      {"a signal every 150 us", &zem_test::JumpAdds, nullptr, 20000, 150000},
  };
  const std::vector<size_t> inputs = {256};
  for (const auto& c : cases) {
    const zem_test::SignalEvery signals(c.signal_ns);
    if (c.before != nullptr) c.before();
    const double truth =
        zem_test::MeanCallNanoseconds(c.func, inputs[0], c.truth_calls);
    for (int entry = 0; entry < 2; ++entry) {
      if (c.before != nullptr) c.before();
      zem::CountedResult record;
      size_t n;
      if (entry == 0) {
        n = zem::MeasureShort(c.func, nullptr, inputs.data(), 1, &record.ticks,
                              zem::Params());
      } else {
        n = zem::MeasureShortCounts(c.func, nullptr, inputs.data(), 1, &record,
                                    zem::Params());
      }
      const char* name = entry == 0 ? "MeasureShort" : "MeasureShortCounts";
      if (n == 0) {
        std::string why;
        EXPECT_TRUE(zem_test::TakeOneNotResolved(&why))
            << c.name << ", " << name << ": " << why;
        printf("%s, %s: truth %.1f, no record\n", c.name, name, truth);
        continue;
      }
      const double figure = record.ticks.ticks_per_call * kInstructionsPerTick;
      const double error = record.ticks.worst_rel_mad * figure;
      printf("%s, %s: truth %.1f, figure %.1f (error %.2f%%)\n", c.name, name,
             truth, figure, record.ticks.worst_rel_mad * 100.0);
      EXPECT_NEAR(figure, truth, 3.0 * error) << c.name << ", " << name;
    }
  }
}

// JumpAdds until its `throw_after`-th call, which throws.
int calls_before_throw = 0;
size_t ThrowingAdds(const void* arg, size_t input) {
  if (--calls_before_throw == 0) throw std::runtime_error("bad input");
  return zem_test::JumpAdds(arg, input);
}

// Warnings that the measurement ended in that exception, counted without
// allocating.
int thrown_warnings = 0;
void CountThrown(const char*, int, const char* message) {
  static const char kThrown[] =
      "Measurement failed: an exception was thrown: bad input";
  if (strncmp(message, kThrown, sizeof(kThrown) - 1) == 0) ++thrown_warnings;
}

size_t OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  size_t count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// A measured function that throws, at any point of the measurement: no
// exception leaves the library, each call returns no records with one
// warning, and nothing is lost: the allocations alive and the open descriptors
// (MeasureShortCounts' events) are as before. Before, the exception reached
// the caller, each lost about 20 KB, and every MeasureShortCounts left two
// events open and counting.
TEST_F(MeasureCountsVmTest, AThrowLosesNothing) {
  using EntryPoint =
      size_t (*)(zem::BenchFunc, const uint8_t*, const size_t*, size_t,
                 zem::CountedResult*, const zem::Params&);
  const EntryPoint entry_points[] = {
      [](zem::BenchFunc f, const uint8_t* a, const size_t* in, size_t n,
         zem::CountedResult* r, const zem::Params& p) {
        return zem::Measure(f, a, in, n, &r->ticks, p);
      },
      [](zem::BenchFunc f, const uint8_t* a, const size_t* in, size_t n,
         zem::CountedResult* r, const zem::Params& p) {
        return zem::MeasureShort(f, a, in, n, &r->ticks, p);
      },
      &zem::MeasureShortCounts};
  const zem::WarnHandler previous = zem::SetWarnFunc(&CountThrown);
  const size_t inputs[] = {64, 16, 64};
  zem::CountedResult results[3];
  int escaped = 0, returned = 0;
  const auto throw_after = [&](const EntryPoint measure, int calls) {
    calls_before_throw = calls;
    try {
      returned += measure(&ThrowingAdds, nullptr, inputs, 3, results,
                          zem::Params()) != 0;
    } catch (...) {
      ++escaped;
    }
  };
  const auto throw_everywhere = [&] {
    for (const EntryPoint measure : entry_points) {
      for (const int calls : {1, 30, 300, 3000, 30000}) {
        throw_after(measure, calls);
      }
    }
  };
  // A first round for what the run-time sets up on first use, then the
  // round that must leave nothing allocated.
  throw_everywhere();
  const size_t descriptors = OpenDescriptors();
  const long allocated = zem_test::live_allocations.load();
  throw_everywhere();
  const long allocated_after = zem_test::live_allocations.load();
  zem::SetWarnFunc(previous);
  EXPECT_EQ(escaped, 0);
  EXPECT_EQ(returned, 0);
  EXPECT_EQ(thrown_warnings, 30);
  EXPECT_EQ(allocated_after, allocated);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
