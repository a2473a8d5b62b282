// Duration sampling: EstimateTicks on a scripted tick source (exact figures)
// and on the counter (lower bounds and ordering only), and the list routines.

#include <gtest/gtest.h>
#include <malloc.h>
#include <math.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/warnings.h"
#include "zem/error_report.h"
#include "zem/internal/list_pieces.h"
#include "zem/internal/nanobenchmark.h"
#include "zem/internal/tick_timer.h"
#include "zem/nanobenchmark.h"

namespace {

using zem::Params;
using zem::internal::EstimateTicks;
using zem::internal::EstimateTicksWith;

constexpr uint64_t kMax = ~uint64_t{0};
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(SamplingHelpersTest, LowInt) {
  const struct {
    uint64_t value;
    int low;
  } cases[] = {{0, 0},
               {5, 5},
               {0x7FFFFFFF, 0x7FFFFFFF},
               {0x80000000, std::numeric_limits<int>::min()},
               {0xFFFFFFFF, -1},
               {0x100000005, 5},
               {kMax, -1}};
  for (const auto& c : cases) EXPECT_EQ(zem::internal::LowInt(c.value), c.low);
}

TEST(SamplingHelpersTest, AbsMadLimitIsCeilingOfOnePercent) {
  const struct {
    uint64_t resolution;
    uint64_t limit;
  } cases[] = {{0, 0},   {1, 1},   {99, 1},  {100, 1},
               {101, 2}, {200, 2}, {201, 3}, {kMax, kMax / 100 + 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(zem::internal::AbsMadLimit(c.resolution), c.limit)
        << c.resolution;
  }
}

TEST(SamplingHelpersTest, SamplesPerBatch) {
  const struct {
    uint64_t first_sample;
    double batch_seconds;
    double ticks_per_second;
    size_t min_batch_samples;
    size_t expected;
  } cases[] = {
      {0, 1.0, 1e6, 7, 7},          // a first sample of 0 ticks
      {100, 0.001, 1e6, 2, 10},     // 1000 ticks of 100
      {100, 0.001, 1e6, 50, 50},    // at least the minimum
      {7, 1e-6, 1e7, 0, 1},         // 10 ticks / 7, truncated
      {1000, 0.001, 1e6, 0, 1},     // exactly one
      {1001, 0.001, 1e6, 0, 0},     // less than one: no samples
      {100, -1.0, 1e6, 3, 3},       // negative seconds: 0 ticks
      {100, kNaN, 1e6, 3, 3},       // NaN: 0 ticks
      {1, 1e30, 1e6, 0, kMax},      // beyond 64 bits: the largest count
      {2, kInf, 1e6, 0, kMax / 2},  // ditto
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        zem::internal::SamplesPerBatch(c.first_sample, c.batch_seconds,
                                       c.ticks_per_second, c.min_batch_samples),
        c.expected)
        << c.first_sample << " " << c.batch_seconds;
  }
}

TEST(SamplingHelpersTest, FoldMaxRelMad) {
  const struct {
    double old_value, rel_mad, result;
  } cases[] = {{0.1, 0.2, 0.2},   {0.3, 0.2, 0.3},   {0.2, 0.2, 0.2},
               {0.0, kInf, kInf}, {kInf, 0.5, kInf}, {kNaN, 0.2, 0.2}};
  for (const auto& c : cases) {
    double value = c.old_value;
    zem::internal::FoldMaxRelMad(&value, c.rel_mad);
    EXPECT_EQ(value, c.result) << c.old_value << " " << c.rel_mad;
  }
  double value = 0.2;
  zem::internal::FoldMaxRelMad(&value, kNaN);
  EXPECT_TRUE(isnan(value)) << "unordered: the new value";
}

// ---------------------------------------------------------------------------
// A scripted tick source: readings change only when the action advances it,
// so every sample is exactly the duration the script gives.

struct ScriptedTicks {
  static uint64_t now;
  static uint64_t Read() { return now; }
};
uint64_t ScriptedTicks::now = 1000;

// An action whose i-th run lasts durations[i] ticks (the last entry repeats).
struct ScriptedAction {
  std::vector<uint64_t> durations;
  size_t runs = 0;
  void operator()() {
    const size_t i = runs < durations.size() ? runs : durations.size() - 1;
    ScriptedTicks::now += durations[i];
    ++runs;
  }
};

// Warnings of the call, recorded instead of printed, with their file.
using zem_test::warnings;
void RecordWarningWithFile(const char* file, int, const char* message) {
  warnings.push_back(std::string(file) + ": " + message);
}

struct Estimate {
  uint64_t ticks;
  double rel_mad;
  size_t runs;
  std::string output;  // progress lines
};

Estimate RunScripted(std::vector<uint64_t> durations, double goal,
                     const Params& params) {
  ScriptedAction action{std::move(durations)};
  Estimate e;
  e.rel_mad = -1.0;
  testing::internal::CaptureStdout();
  e.ticks = EstimateTicksWith<ScriptedTicks>(action, goal, params, &e.rel_mad);
  e.output = testing::internal::GetCapturedStdout();
  e.runs = action.runs;
  return e;
}

// Batches of exactly min_batch_samples: no batch time to fill.
Params FixedBatches(size_t min_batch_samples, size_t max_batches) {
  Params p;
  p.batch_seconds = 0.0;
  p.min_batch_samples = min_batch_samples;
  p.max_batches = max_batches;
  p.samples_for_mode = 1000;
  p.print_progress = true;
  return p;
}

class EstimateTicksTest : public testing::Test {
 protected:
  zem_test::WarningRecorder recorder_{&RecordWarningWithFile};
};

TEST_F(EstimateTicksTest, NoBatchesTakesTheFirstSample) {
  const Estimate e = RunScripted({1234, 1}, 0.025, FixedBatches(10, 0));
  EXPECT_EQ(e.ticks, 1234u);
  EXPECT_EQ(e.rel_mad, 0.0);
  EXPECT_EQ(e.runs, 1u);
  EXPECT_EQ(
      e.output,
      "WARNING: rel_mad=0.00% still exceeds 2.50% after      1 samples\n");

  Params quiet = FixedBatches(10, 0);
  quiet.print_progress = false;
  EXPECT_EQ(RunScripted({1234}, 0.025, quiet).output, "");
  // Without an out-parameter.
  ScriptedAction action{{77}};
  EXPECT_EQ(EstimateTicksWith<ScriptedTicks>(action, 0.0, quiet, nullptr), 77u);
}

TEST_F(EstimateTicksTest, EqualSamplesConvergeAfterOneBatch) {
  const Estimate e = RunScripted({50}, 0.0, FixedBatches(10, 5));
  EXPECT_EQ(e.ticks, 50u);
  EXPECT_EQ(e.rel_mad, 0.0);
  EXPECT_EQ(e.runs, 11u);
  EXPECT_EQ(e.output,
            "    11 samples =>    50 (abs_mad=   0, rel_mad=0.00%)\n");
  EXPECT_TRUE(warnings.empty());
}

// Batch 0 (4 samples) leaves the estimate spread out; batch 1, twice as
// long, settles it.
TEST_F(EstimateTicksTest, BatchesDoubleUntilConverged) {
  const Estimate e =
      RunScripted({100, 100, 5000, 9000, 13000, 100}, 0.01, FixedBatches(4, 5));
  EXPECT_EQ(e.runs, 1u + 4 + 8);
  EXPECT_EQ(e.ticks, 100u);
  EXPECT_EQ(e.output,
            "    13 samples =>   100 (abs_mad=   0, rel_mad=0.00%)\n");
}

TEST_F(EstimateTicksTest, StopsAfterMaxBatchesWithoutConverging) {
  // Widely spread samples: neither deviation goal is reachable.
  const std::vector<uint64_t> spread = {100000, 1000000, 10000000,
                                        100000, 1000000, 10000000};
  std::vector<uint64_t> durations;
  for (int i = 0; i < 10; ++i) {
    durations.insert(durations.end(), spread.begin(), spread.end());
  }
  const Estimate e = RunScripted(durations, 0.01, FixedBatches(4, 3));
  EXPECT_EQ(e.runs, 1u + 4 + 8 + 16);
  EXPECT_GT(e.rel_mad, 0.01);
  char expected[100];
  snprintf(expected, sizeof(expected),
           "WARNING: rel_mad=%4.2f%% still exceeds 1.00%% after     29 "
           "samples\n",
           e.rel_mad * 100.0);
  EXPECT_EQ(e.output, expected);
}

// first sample 10, then 10, 10, 10, 500 .. 900: the median of the nine is
// 500, their half-range mode 10. The mode is used from samples_for_mode on,
// the first sample counted.
TEST_F(EstimateTicksTest, ModeFromSamplesForModeOn) {
  const std::vector<uint64_t> durations = {10,  10,  10,  10, 500,
                                           600, 700, 800, 900};
  const struct {
    size_t samples_for_mode;
    uint64_t estimate;
    double rel_mad;
  } cases[] = {{8, 10, 49.0}, {9, 10, 49.0}, {10, 500, 0.8}, {0, 10, 49.0}};
  for (const auto& c : cases) {
    Params p = FixedBatches(8, 1);
    p.samples_for_mode = c.samples_for_mode;
    const Estimate e = RunScripted(durations, 100.0, p);
    EXPECT_EQ(e.runs, 9u);
    EXPECT_EQ(e.ticks, c.estimate) << c.samples_for_mode;
    EXPECT_EQ(e.rel_mad, c.rel_mad) << c.samples_for_mode;
  }
}

TEST_F(EstimateTicksTest, FirstSampleOfZeroTakesMinimumBatch) {
  Params p = FixedBatches(6, 4);
  p.batch_seconds = 10.0;  // would ask for millions of samples of 1 tick
  const Estimate e = RunScripted({0, 5}, 0.0, p);
  EXPECT_EQ(e.runs, 7u);
  EXPECT_EQ(e.ticks, 5u);
}

// Batch size from the batch time: 64,500 ticks' worth of 1,000-tick samples.
TEST_F(EstimateTicksTest, BatchFillsBatchSeconds) {
  Params p = FixedBatches(2, 4);
  p.batch_seconds = 64500.0 / zem::internal::CachedTicksPerSecond();
  const Estimate e = RunScripted({1000}, 0.0, p);
  EXPECT_EQ(e.runs, 1u + 64);
}

// With min_batch_samples 0 and a first sample longer than the batch time the
// batches add nothing; the single sample deviates 0 from itself, so the first
// batch already converges on it.
TEST_F(EstimateTicksTest, EmptyBatchesReuseTheFirstSample) {
  const Estimate e = RunScripted({1000, 1}, 0.0, FixedBatches(0, 6));
  EXPECT_EQ(e.runs, 1u);
  EXPECT_EQ(e.ticks, 1000u);
  EXPECT_EQ(e.output,
            "     1 samples =>  1000 (abs_mad=   0, rel_mad=0.00%)\n");
}

TEST_F(EstimateTicksTest, ZeroEstimateWarnsAndRestsOnAbsoluteDeviation) {
  const Estimate e = RunScripted({0}, 0.5, FixedBatches(4, 3));
  EXPECT_EQ(e.ticks, 0u);
  EXPECT_EQ(e.runs, 5u);
  EXPECT_TRUE(isnan(e.rel_mad));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("nanobenchmark.h: estimated duration is 0\n"),
            std::string::npos)
      << warnings[0];
  EXPECT_EQ(
      e.output.rfind("     5 samples =>     0 (abs_mad=   0, rel_mad=", 0), 0u)
      << e.output;
}

TEST_F(EstimateTicksTest, ProgressCountsPrintLowThirtyTwoBits) {
  const uint64_t big = 0x100000000ull + 42;
  const Estimate e = RunScripted({big}, 0.0, FixedBatches(2, 1));
  EXPECT_EQ(e.ticks, big);
  EXPECT_EQ(e.output,
            "     3 samples =>    42 (abs_mad=   0, rel_mad=0.00%)\n");
}

// Bytes the allocator has handed out and not taken back.
size_t BytesInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A call of a few ticks that never settles (20, 30, 10 ticks in turn: the
// mode 10, the deviation as large): its batches double up to seven million
// samples. Before, the estimate kept every sample and as many deviations,
// about 110 MB here; on a counter of 1 GHz, gigabytes.
TEST_F(EstimateTicksTest, MillionsOfSamplesTakeLittleMemory) {
  struct Spread {
    uint64_t runs = 1;
    size_t peak = 0;
    void operator()() {
      ScriptedTicks::now += 10 + 10 * (runs % 3);
      if (++runs % 65536 == 0) peak = std::max(peak, BytesInUse());
    }
  } action;
  Params p = FixedBatches(0, 3);
  p.print_progress = false;
  p.samples_for_mode = 64;
  p.batch_seconds = 20e6 / zem::internal::CachedTicksPerSecond();
  const size_t before = BytesInUse();
  double rel_mad = 0.0;
  EXPECT_EQ(EstimateTicksWith<ScriptedTicks>(action, 0.01, p, &rel_mad), 10u);
  EXPECT_EQ(action.runs, 1u + 7000001u);
  EXPECT_EQ(rel_mad, 1.0);
  EXPECT_LT(action.peak, before + (size_t{4} << 20));
}

// Passes over a list of 8 entries of 1000 ticks each, in pieces of one, on
// the scripted source (a counter of 1 GHz, a pass 8 us): `extra(pass,
// piece)` ticks are added to a piece, as an interrupt or a slow call would
// (passes counted from 0, the first sample).
struct PieceScript {
  std::function<uint64_t(size_t pass, size_t piece)> extra;
  size_t pieces_run = 0;
};

void ScriptedPieceLoop(zem::BenchFunc, const void* arg, const size_t*,
                       size_t entries) {
  PieceScript* script =
      const_cast<PieceScript*>(static_cast<const PieceScript*>(arg));
  const size_t run = script->pieces_run++;
  ScriptedTicks::now += 1000 * entries + script->extra(run / 8, run % 8);
}

// Interrupted time is left out where a piece's reading exceeds its quickest
// by more than the slack (here 2 + 1000 / 64 = 17 ticks), as long as
// interrupts explain it: one such piece in a pass this short, at most 1/128
// of the pass (62 ticks). Readings within the slack are kept as read, and
// so is a pass with more: a cost of the function's own. Whole passes timed
// as one (as before) keep the interrupts of most passes: a difference of
// two such totals was off by a whole interrupt.
TEST_F(EstimateTicksTest, PiecedPassesLeaveOutInterruptedTime) {
  using Extra = std::function<uint64_t(size_t, size_t)>;
  const struct {
    const char* name;
    Extra extra;
    uint64_t pieced, left_out, whole;
  } cases[] = {
      {"quiet", [](size_t, size_t) -> uint64_t { return 0; }, 8000, 0, 8000},
      {"20 ticks in each pass but the first, a piece in turn",
       [](size_t pass, size_t piece) -> uint64_t {
         return pass > 0 && piece == pass % 8 ? 20 : 0;
       },
       8000, 8 * 20, 8020},
      {"the first pass interrupted",
       [](size_t pass, size_t piece) -> uint64_t {
         return pass == 0 && piece == 2 ? 20 : 0;
       },
       8000, 0, 8000},
      {"within the slack, in each pass but the first",
       [](size_t pass, size_t piece) -> uint64_t {
         return pass > 0 && piece == 1 ? 17 : 0;
       },
       8017, 0, 8017},
      {"one tick beyond it",
       [](size_t pass, size_t piece) -> uint64_t {
         return pass > 0 && piece == 1 ? 18 : 0;
       },
       8000, 8 * 18, 8018},
      {"a piece slow in every pass is its own time",
       [](size_t, size_t piece) -> uint64_t { return piece == 3 ? 20 : 0; },
       8020, 0, 8020},
      {"two slow pieces a pass, more than interrupts explain",
       [](size_t pass, size_t piece) -> uint64_t {
         return pass > 0 && (piece == 1 || piece == 5) ? 20 : 0;
       },
       8040, 0, 8040},
      {"a slow piece beyond 1/128 of the pass",
       [](size_t pass, size_t piece) -> uint64_t {
         return pass > 0 && piece == 1 ? 70 : 0;
       },
       8070, 0, 8070},
  };
  const std::vector<size_t> list(8, 1);
  Params p = FixedBatches(8, 1);  // 9 passes, the median of their samples
  p.print_progress = false;
  for (const auto& c : cases) {
    PieceScript script{c.extra};
    zem::internal::PiecedPasses<ScriptedTicks> passes(list.data(), 8, 1, 0,
                                                      1e9);
    double rel_mad = -1.0;
    EXPECT_EQ(
        zem::internal::EstimateTicksFrom(
            passes, [&] { passes.Pass(&ScriptedPieceLoop, nullptr, &script); },
            0.0, p, &rel_mad),
        c.pieced)
        << c.name;
    EXPECT_EQ(script.pieces_run, 9u * 8) << c.name;
    EXPECT_EQ(passes.left_out(), c.left_out) << c.name;

    PieceScript whole_script{c.extra};
    const auto whole_pass = [&] {
      for (int piece = 0; piece < 8; ++piece) {
        ScriptedPieceLoop(nullptr, &whole_script, nullptr, 1);
      }
    };
    EXPECT_EQ(EstimateTicksWith<ScriptedTicks>(whole_pass, 0.0, p, nullptr),
              c.whole)
        << c.name;
  }
}

// The overhead routine's goal of 0 through pieced passes: a spread the
// slack keeps (0, 5 or 10 ticks in turn) never converges, and the
// batch-limit line says so with 0.00%.
TEST_F(EstimateTicksTest, PiecedPassesPrintTheBatchLimitLine) {
  PieceScript script{[](size_t pass, size_t piece) -> uint64_t {
    return piece == 0 ? 5 * (pass % 3) : 0;
  }};
  const std::vector<size_t> list(8, 1);
  zem::internal::PiecedPasses<ScriptedTicks> passes(list.data(), 8, 1, 0, 1e9);
  testing::internal::CaptureStdout();
  const uint64_t ticks = zem::internal::EstimateTicksFrom(
      passes, [&] { passes.Pass(&ScriptedPieceLoop, nullptr, &script); }, 0.0,
      FixedBatches(8, 2), nullptr);
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "WARNING: rel_mad=0.06% still exceeds 0.00% after     25 samples\n");
  EXPECT_EQ(ticks, 8005u);
}

TEST(ListPiecesTest, NumPieces) {
  const struct {
    size_t entries, piece_entries, pieces;
  } cases[] = {{0, 0, 0}, {0, 4, 0}, {5, 0, 1}, {5, 9, 1},
               {8, 2, 4}, {9, 2, 5}, {9, 1, 9}};
  for (const auto& c : cases) {
    EXPECT_EQ(zem::internal::NumPieces(c.entries, c.piece_entries), c.pieces)
        << c.entries << " " << c.piece_entries;
  }
}

// ---------------------------------------------------------------------------
// On the counter itself: an action that spins for at least n ticks.

void SpinTicks(uint64_t n) {
  const uint64_t start = zem::platform::ReadTicks();
  while (zem::platform::ReadTicks() - start < n) {
  }
}

Params QuickParams() {
  Params p;
  p.batch_seconds = 0.001;
  p.min_batch_samples = 4;
  p.max_batches = 4;
  p.rel_mad_goal = 0.05;
  return p;
}

TEST_F(EstimateTicksTest, CounterEstimatesBoundAndOrderSpins) {
  const Params p = QuickParams();
  double rel_mad = -1.0;
  const uint64_t short_spin =
      EstimateTicks([] { SpinTicks(300); }, 0.05, p, &rel_mad);
  EXPECT_GE(rel_mad, 0.0);
  const uint64_t long_spin = EstimateTicks([] { SpinTicks(3000); }, 0.05, p);
  EXPECT_GE(short_spin, 300u);
  EXPECT_GE(long_spin, 3000u);
  EXPECT_LT(short_spin, long_spin);
}

struct CallLog {
  std::vector<size_t> inputs;
  uint64_t spin = 0;
};

size_t LoggedCall(const void* arg, size_t input) {
  CallLog* log = const_cast<CallLog*>(static_cast<const CallLog*>(arg));
  log->inputs.push_back(input);
  SpinTicks(log->spin);
  return input;
}

// Whole passes over the list, each in order, however it is pieced: the first
// sample and at least one batch of at least min_batch_samples.
TEST_F(EstimateTicksTest, ListTotalCallsEveryEntryInOrder) {
  const std::vector<size_t> list = {4, 1, 3, 1};
  for (const size_t piece_entries : {0, 1, 3, 4, 9}) {
    CallLog log;
    log.spin = 200;
    double max_rel_mad = -1.0;
    const uint64_t ticks = zem::internal::ListTotalTicks(
        &LoggedCall, reinterpret_cast<const uint8_t*>(&log), list.data(),
        list.size(), piece_entries, QuickParams(), &max_rel_mad);
    EXPECT_GE(ticks, 4u * 200) << piece_entries;
    EXPECT_GE(max_rel_mad, 0.0) << piece_entries;
    ASSERT_EQ(log.inputs.size() % list.size(), 0u) << piece_entries;
    EXPECT_GE(log.inputs.size(), (1 + 4) * list.size()) << piece_entries;
    for (size_t i = 0; i < log.inputs.size(); ++i) {
      ASSERT_EQ(log.inputs[i], list[i % list.size()]) << piece_entries << i;
    }
  }
}

TEST_F(EstimateTicksTest, ListTotalNeverLowersTheMaximum) {
  CallLog log;
  log.spin = 100;
  const size_t list[] = {1, 2};
  double max_rel_mad = 1e9;
  zem::internal::ListTotalTicks(&LoggedCall,
                                reinterpret_cast<const uint8_t*>(&log), list, 2,
                                1, QuickParams(), &max_rel_mad);
  EXPECT_EQ(max_rel_mad, 1e9);
}

TEST_F(EstimateTicksTest, ListOverheadGrowsWithTheList) {
  Params p = QuickParams();
  p.max_batches = 2;
  const std::vector<size_t> short_list(10, 1);
  const std::vector<size_t> long_list(200000, 1);
  const uint64_t short_ticks = zem::internal::ListOverheadTicks(
      short_list.data(), short_list.size(), 4, p);
  const uint64_t long_ticks = zem::internal::ListOverheadTicks(
      long_list.data(), long_list.size(), 4, p);
  EXPECT_LT(short_ticks, long_ticks);
}

// The overhead loop reads every entry, up to the last one and no further: a
// list ending right before an inaccessible page is fine, one whose last entry
// lies on that page is not.
using EstimateTicksDeathTest = EstimateTicksTest;

TEST_F(EstimateTicksDeathTest, ListOverheadReadsEveryEntry) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* pages =
      static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  constexpr size_t kEntries = 16;
  const size_t* list = reinterpret_cast<const size_t*>(pages + page) - kEntries;
  Params p = QuickParams();
  p.max_batches = 1;
  for (const size_t piece_entries : {0, 5}) {
    zem::internal::ListOverheadTicks(list, kEntries, piece_entries, p);
    EXPECT_DEATH(
        zem::internal::ListOverheadTicks(list + 1, kEntries, piece_entries, p),
        "");
  }
  munmap(pages, 2 * page);
}

}  // namespace
