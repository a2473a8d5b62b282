// The exported benchmark entry points through the shared object, on the
// counter itself. Emulated and shared machines are noisy: these tests check
// behaviour and ordering, never tight figures.

#include "zem/nanobenchmark.h"

#include <gtest/gtest.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/live_allocations.h"
#include "tests/support/retry.h"
#include "zem/error_report.h"

namespace {

TEST(NanobenchmarkTest, Unpredictable1IsOne) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zem::Unpredictable1(), 1);
}

// A loop of `input` dependent steps: its cost grows with the input.
size_t Steps(const void*, size_t input) {
  size_t x = input;
  for (size_t i = 0; i < input; ++i) {
    x = x * 3 + i;
    asm volatile("" : "+r"(x));
  }
  return x;
}

zem::Params TestParams() {
  zem::Params p;
  p.copies_per_skip = 1;
  p.max_batches = 5;
  return p;
}

using EntryPoint = size_t (*)(zem::BenchFunc, const uint8_t*, const size_t*,
                              size_t, zem::Result*, const zem::Params&);

// Noise on a busy or emulated machine can make a measurement fail, which
// Measure reports by returning 0, or give figures out of order. An attempt
// counts when it returns a record per distinct input and `accept`, if
// given, approves the records (zem_test::RetryMeasurement). Returns the last
// attempt's result and its progress output.
size_t MeasureRetried(EntryPoint measure, zem::BenchFunc func,
                      const std::vector<size_t>& inputs, zem::Result* results,
                      const zem::Params& params, std::string* output,
                      const std::function<bool()>& accept = nullptr) {
  const size_t distinct = std::set<size_t>(inputs.begin(), inputs.end()).size();
  size_t num = 0;
  zem_test::RetryMeasurement([&] {
    testing::internal::CaptureStdout();
    num = measure(func, nullptr, inputs.data(), inputs.size(), results, params);
    *output = testing::internal::GetCapturedStdout();
    return num == distinct && (!accept || accept());
  });
  return num;
}

size_t MeasureSteps(const std::vector<size_t>& inputs, zem::Result* results,
                    const zem::Params& params, std::string* output,
                    const std::function<bool()>& accept = nullptr) {
  return MeasureRetried(&zem::Measure, &Steps, inputs, results, params, output,
                        accept);
}

// Leaving out one value's calls changes the list's total by that value's share
// of it, here a quarter or more.
TEST(NanobenchmarkTest, MeasureOrdersCostsOfRealCalls) {
  zem::Result results[2];
  std::string output;
  const auto ordered = [&results] {
    return results[0].ticks_per_call > 0.0f &&
           results[1].ticks_per_call > results[0].ticks_per_call;
  };
  ASSERT_EQ(MeasureSteps({6000, 2000}, results, TestParams(), &output, ordered),
            2u);
  EXPECT_EQ(results[0].input_value, 2000u);
  EXPECT_EQ(results[1].input_value, 6000u);
  EXPECT_GT(results[0].ticks_per_call, 0.0f);
  EXPECT_GT(results[1].ticks_per_call, results[0].ticks_per_call);
  EXPECT_GE(results[0].worst_rel_mad, 0.0f);
  EXPECT_GE(results[1].worst_rel_mad, results[0].worst_rel_mad);
}

// The kind of a progress line: 's' sampling (converged or batch limit), 'b'
// batch, 'r' resolution, 'l' list, 'w' MeasureShort's stream, 'i' its
// figure of one input, '?' anything else. Fills the resolution
// line's fields.
struct ResolutionLine {
  int res = 0, max_skip = 0, min_dur = 0, num_skip = 0;
};

char LineKind(const std::string& line, ResolutionLine* r) {
  const char* text = line.c_str();
  int a, b, c, d, end = 0;
  double rel_mad, goal;
  if (sscanf(text, "%d samples => %d (abs_mad=%d, rel_mad=%lf%%)%n", &a, &b, &c,
             &rel_mad, &end) == 4 &&
      text[end] == '\0') {
    return 's';
  }
  if (sscanf(text,
             "WARNING: rel_mad=%lf%% still exceeds %lf%% after %d samples%n",
             &rel_mad, &goal, &a, &end) == 3 &&
      text[end] == '\0') {
    return 's';
  }
  if (sscanf(text, "res=%d max_skip=%d min_dur=%d num_skip=%d%n", &r->res,
             &r->max_skip, &r->min_dur, &r->num_skip, &end) == 4 &&
      text[end] == '\0') {
    return 'r';
  }
  if (sscanf(text, "batch of %d calls => %d ticks, net %lf per call%n", &a, &b,
             &rel_mad, &end) == 3 &&
      text[end] == '\0') {
    return 'b';
  }
  if (sscanf(text, "stream of %d entries, clock step %d%n", &a, &b, &end) ==
          2 &&
      text[end] == '\0') {
    return 'w';
  }
  if (sscanf(text,
             "input %d: %d x %d windows => %lf per call (rel_err=%lf%%)%n", &a,
             &b, &c, &rel_mad, &goal, &end) == 5 &&
      (text[end] == '\0' || strcmp(text + end, ", cost varies") == 0)) {
    return 'i';
  }
  if (sscanf(text, "#inputs=%d,%d overhead=%d,%d%n", &a, &b, &c, &d, &end) ==
          4 &&
      text[end] == '\0') {
    return 'l';
  }
  return '?';
}

std::string LineKinds(const std::string& output, ResolutionLine* r) {
  std::istringstream lines(output);
  std::string line, kinds;
  while (std::getline(lines, line)) kinds += LineKind(line, r);
  return kinds;
}

// A successful call prints: one sampling line per distinct value, the
// resolution line, two overhead lines, the list line, the replicated list's
// total and one total per distinct value.
TEST(NanobenchmarkTest, MeasurePrintsProgressInOrder) {
  zem::Result results[2];
  zem::Params p = TestParams();
  p.print_progress = true;
  std::string output;
  ASSERT_EQ(MeasureSteps({3000, 6000}, results, p, &output), 2u) << output;
  ResolutionLine r;
  EXPECT_EQ(LineKinds(output, &r), "ssrsslsss") << output;
  EXPECT_EQ(r.max_skip, 1000);
  EXPECT_GT(r.min_dur, 0);
  EXPECT_GT(r.num_skip, 0);
}

// A call far shorter than the counter's step. Under user-mode emulation the
// counter moves in steps of about a microsecond, a single call mostly reads
// 0 ticks and Measure returns no record for it; MeasureShort times it in
// batches. The figure is plausible: above 0, and a small fraction of a call
// that loops 2000 times.
size_t Trivial(const void*, size_t input) { return input; }

TEST(NanobenchmarkTest, MeasureShortTimesACallShorterThanATick) {
  zem::Params p = TestParams();
  p.copies_per_skip = 2;  // a reduced list that is not empty
  p.print_progress = true;
  zem::Result trivial[1], steps[1];
  std::string output;
  // On a busy host the difference of totals can drown in the noise and
  // give 0.
  const auto positive = [&trivial] { return trivial[0].ticks_per_call > 0.0f; };
  ASSERT_EQ(MeasureRetried(&zem::MeasureShort, &Trivial, {5, 5}, trivial, p,
                           &output, positive),
            1u)
      << output;
  ResolutionLine r;
  const std::string kinds = LineKinds(output, &r);
  // With the batch line where a single call does not stand clearly above
  // the resolution.
  EXPECT_TRUE(kinds == "brwi" || kinds == "rwi") << output;
  EXPECT_GT(r.num_skip, 0);
  EXPECT_EQ(trivial[0].input_value, 5u);
  EXPECT_GT(trivial[0].ticks_per_call, 0.0f);
  EXPECT_GE(trivial[0].worst_rel_mad, 0.0f);

  const auto longer = [&] {
    return trivial[0].ticks_per_call * 10.0f < steps[0].ticks_per_call;
  };
  ASSERT_EQ(MeasureRetried(&zem::MeasureShort, &Steps, {2000}, steps,
                           TestParams(), &output, longer),
            1u);
  EXPECT_LT(trivial[0].ticks_per_call * 10.0f, steps[0].ticks_per_call);
}

TEST(NanobenchmarkTest, MeasureWithoutInputsWritesNothing) {
  zem::Result result = {7, 1.0f, 1.0f};
  zem::Params p = TestParams();
  p.print_progress = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(zem::Measure(&Steps, nullptr, nullptr, 0, &result, p), 0u);
  const std::string output = testing::internal::GetCapturedStdout();
  ResolutionLine r;
  EXPECT_EQ(LineKinds(output, &r), "r") << output;
  EXPECT_EQ(r.min_dur, -1);
  EXPECT_EQ(r.num_skip, 0);
  EXPECT_EQ(result.input_value, 7u);
}

// Steps until its `calls_before_throw`-th call, which throws.
int calls_before_throw = 0;
size_t ThrowingSteps(const void* arg, size_t input) {
  if (--calls_before_throw == 0) throw std::runtime_error("bad input");
  return Steps(arg, input);
}

// The warnings that a measurement ended in that exception, and others,
// counted without allocating.
int thrown_warnings = 0, other_warnings = 0;
char other_warning[200];
void CountWarnings(const char*, int, const char* message) {
  static const char kThrown[] =
      "Measurement failed: an exception was thrown: bad input";
  if (strncmp(message, kThrown, sizeof(kThrown) - 1) == 0) {
    ++thrown_warnings;
  } else {
    ++other_warnings;
    snprintf(other_warning, sizeof(other_warning), "%s", message);
  }
}

// A measured function that throws, early or late: no exception leaves the
// library, each entry point returns no records with one warning, and the
// allocations alive are as before (the measurement's frames released what
// they held). Before, the exception reached the caller, about 20 KB lost each.
TEST(NanobenchmarkTest, AThrowEndsTheMeasurementAndLosesNothing) {
  const EntryPoint entry_points[] = {
      &zem::Measure, &zem::MeasureShort,
      [](zem::BenchFunc f, const uint8_t* a, const size_t* in, size_t n,
         zem::Result* r, const zem::Params& p) {
        zem::CountedResult counted[2];
        const size_t records = zem::MeasureShortCounts(f, a, in, n, counted, p);
        for (size_t i = 0; i < records; ++i) r[i] = counted[i].ticks;
        return records;
      }};
  const zem::WarnHandler previous = zem::SetWarnFunc(&CountWarnings);
  const size_t inputs[] = {3000, 2000};
  zem::Result results[2];
  int escaped = 0;
  size_t returned = 0;
  // Where the clock follows a busy host, a measurement may fail (not
  // resolved) before its function's throw: such an attempt is tried again.
  const auto throw_everywhere = [&] {
    for (const EntryPoint measure : entry_points) {
      for (const int calls : {1, 20, 200}) {
        const int thrown_before = thrown_warnings;
        for (int attempt = 0; attempt < 5 && thrown_warnings == thrown_before;
             ++attempt) {
          calls_before_throw = calls;
          try {
            returned += measure(&ThrowingSteps, nullptr, inputs, 2, results,
                                TestParams());
          } catch (...) {
            ++escaped;
          }
        }
      }
    }
  };
  // A first round for what the run-time sets up on first use, then the
  // round that must leave nothing allocated.
  throw_everywhere();
  const long allocated = zem_test::live_allocations.load();
  throw_everywhere();
  const long allocated_after = zem_test::live_allocations.load();
  zem::SetWarnFunc(previous);
  EXPECT_EQ(escaped, 0);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(thrown_warnings, 18) << other_warning;
  EXPECT_EQ(allocated_after, allocated);
}

// glibc ending a thread from inside the measured function (pthread_exit
// unwinds the thread's stack) goes through the library to the thread's end:
// the thread's cleanup runs, the measurement does not return, nothing warns.
// (Built with libc++, which cannot pass that unwinding on, the process ends,
// glibc saying why.)
size_t calls_before_exit = 0;
size_t ExitingSteps(const void* arg, size_t input) {
  if (--calls_before_exit == 0) pthread_exit(nullptr);
  return Steps(arg, input);
}

struct ExitingThread {
  EntryPoint measure;
  bool returned = false, cleaned_up = false;
};

void MarkCleanedUp(void* thread) {
  static_cast<ExitingThread*>(thread)->cleaned_up = true;
}

void* MeasureExiting(void* arg) {
  ExitingThread* thread = static_cast<ExitingThread*>(arg);
  pthread_cleanup_push(&MarkCleanedUp, thread);
  const size_t inputs[] = {3000, 2000};
  zem::Result results[2];
  thread->measure(&ExitingSteps, nullptr, inputs, 2, results, TestParams());
  thread->returned = true;
  pthread_cleanup_pop(0);
  return nullptr;
}

#if defined(_LIBCPP_VERSION) && defined(__GLIBC__)
TEST(NanobenchmarkDeathTest, ThreadExitEndsProcess) {
  for (const EntryPoint measure : {&zem::Measure, &zem::MeasureShort}) {
    ExitingThread thread;
    thread.measure = measure;
    calls_before_exit = 20;
    EXPECT_DEATH(
        {
          pthread_t id;
          pthread_create(&id, nullptr, &MeasureExiting, &thread);
          pthread_join(id, nullptr);
        },
        "exception not rethrown");
  }
}
#else
TEST(NanobenchmarkTest, ThreadExitPassesThrough) {
  const zem::WarnHandler previous = zem::SetWarnFunc(&CountWarnings);
  other_warnings = 0;
  for (const EntryPoint measure : {&zem::Measure, &zem::MeasureShort}) {
    ExitingThread thread;
    thread.measure = measure;
    calls_before_exit = 20;
    pthread_t id;
    ASSERT_EQ(pthread_create(&id, nullptr, &MeasureExiting, &thread), 0);
    ASSERT_EQ(pthread_join(id, nullptr), 0);
    EXPECT_FALSE(thread.returned);
    EXPECT_TRUE(thread.cleaned_up);
  }
  zem::SetWarnFunc(previous);
  EXPECT_EQ(other_warnings, 0) << other_warning;
}
#endif

}  // namespace
