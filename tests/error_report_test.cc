#include "zem/error_report.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <unwind.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/default_handlers.h"
#include "zem/aligned_allocator.h"

namespace {

// What the last handler call received.
struct Report {
  std::string file;
  int line = 0;
  std::string message;
  int calls = 0;
};
Report last;

// Copies both strings, so a test can compare them after the report has returned, whatever became
// of the buffers passed in.
void Record(const char* file, int line, const char* message) {
  last.file = file;
  last.line = line;
  last.message = message;
  ++last.calls;
}

// Serves as a second address distinct from Record; no test here relies on it being called.
void Other(const char*, int, const char*) {}

// Installs nothing for the test and restores the previous handlers after it.
class ErrorReportTest : public zem_test::DefaultHandlersTest {
 protected:
  void SetUp() override {
    last = Report();
    DefaultHandlersTest::SetUp();
  }
};

// Shows the default line only while no warn handler is installed. The message goes in as an
// argument to "%s", so percent signs in it are not taken as conversions.
std::string WarnToStderr(const char* file, int line, const char* message) {
  testing::internal::CaptureStderr();
  zem::Warn(file, line, "%s", message);
  return testing::internal::GetCapturedStderr();
}

// Both slash kinds separate, and the last of either decides: "a/b\c/name.ext" and "a\b/c\name.ext"
// both leave "name.ext". A path that ends in a separator leaves an empty name, not the directory.
TEST_F(ErrorReportTest, DefaultLineShowsFileNamePart) {
  struct Case {
    const char* file;
    const char* expected;
  } cases[] = {
      {"a/b\\c/name.ext", "Warn at name.ext:7: x=5\n"},
      {"a\\b/c\\name.ext", "Warn at name.ext:7: x=5\n"},
      {"plain.cc", "Warn at plain.cc:7: x=5\n"},
      {"dir/", "Warn at :7: x=5\n"},
      {"dir\\", "Warn at :7: x=5\n"},
      {"", "Warn at :7: x=5\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WarnToStderr(c.file, 7, "x=5"), c.expected) << c.file;
  }
}

TEST_F(ErrorReportTest, FormatsArguments) {
  testing::internal::CaptureStderr();
  zem::Warn("f.cc", -3, "%d %s %.2f %%", 42, "text", 1.5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warn at f.cc:-3: 42 text 1.50 %\n");
}

// The limit applies to the formatted message, not to the whole line: the default output here is 16
// characters of prefix, 799 of message and the newline.
TEST_F(ErrorReportTest, LongMessageIsCutTo799Characters) {
  const std::string long_text(2000, 'x');
  zem::SetWarnFunc(&Record);
  zem::Warn("f.cc", 1, "%s", long_text.c_str());
  EXPECT_EQ(last.message, long_text.substr(0, 799));

  zem::SetWarnFunc(nullptr);
  EXPECT_EQ(WarnToStderr("f.cc", 1, long_text.c_str()),
            "Warn at f.cc:1: " + long_text.substr(0, 799) + "\n");
}

TEST_F(ErrorReportTest, HandlerGetsUnshortenedFileAndNoDefaultLine) {
  zem::SetWarnFunc(&Record);
  testing::internal::CaptureStderr();
  zem::Warn("a/b\\c/name.ext", 12, "v=%d", 9);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(last.file, "a/b\\c/name.ext");
  EXPECT_EQ(last.line, 12);
  EXPECT_EQ(last.message, "v=9");
  EXPECT_EQ(last.calls, 1);
}

TEST_F(ErrorReportTest, SetReturnsPreviousHandler) {
  EXPECT_EQ(zem::SetWarnFunc(&Record), nullptr);
  EXPECT_EQ(zem::SetWarnFunc(&Other), &Record);
  EXPECT_EQ(zem::SetWarnFunc(nullptr), &Other);
  EXPECT_EQ(WarnToStderr("f.cc", 2, "back"), "Warn at f.cc:2: back\n");

  EXPECT_EQ(zem::SetAbortFunc(&Record), nullptr);
  EXPECT_EQ(zem::SetAbortFunc(nullptr), &Record);
}

TEST_F(ErrorReportTest, AccessorCopyDoesNotInstall) {
  zem::SetWarnFunc(&Record);
  // The reference is to a copy that a later GetWarnFunc call on this thread refreshes. Hence the
  // order below: overwrite the copy, report to show that Record is still in use, and only then
  // call the accessor again.
  zem::WarnHandler& copy = zem::GetWarnFunc();
  EXPECT_EQ(copy, &Record);
  copy = &Other;
  zem::Warn("f.cc", 3, "still recorded");
  EXPECT_EQ(last.calls, 1);
  EXPECT_EQ(zem::GetWarnFunc(), &Record);

  zem::SetAbortFunc(&Other);
  zem::AbortHandler& abort_copy = zem::GetAbortFunc();
  EXPECT_EQ(abort_copy, &Other);
  abort_copy = nullptr;
  EXPECT_EQ(zem::GetAbortFunc(), &Other);
}

TEST_F(ErrorReportTest, AccessorCopiesArePerThread) {
  zem::SetWarnFunc(&Record);
  zem::WarnHandler& mine = zem::GetWarnFunc();
  std::thread([] { zem::GetWarnFunc() = &Other; }).join();
  // Read through the old reference on purpose: another accessor call here would refresh the copy
  // and hide a write by the other thread.
  EXPECT_EQ(mine, &Record);
}

using ErrorReportDeathTest = ErrorReportTest;

TEST_F(ErrorReportDeathTest, AbortPrintsDefaultLineAndEnds) {
  EXPECT_DEATH(zem::Abort("x/y/z.cc", 5, "bad %d", 1),
               "^Abort at z\\.cc:5: bad 1\n");
}

// Prints instead of recording, because a death test sees the child's stderr but not its memory.
void ReturningAbortHandler(const char* file, int line, const char* message) {
  fprintf(stderr, "handler saw %s:%d: %s\n", file, line, message);
}

TEST_F(ErrorReportDeathTest, AbortEndsEvenWhenHandlerReturns) {
  EXPECT_DEATH(
      {
        zem::SetAbortFunc(&ReturningAbortHandler);
        zem::Abort("x/y/z.cc", 5, "bad");
      },
      "^handler saw x/y/z\\.cc:5: bad\n");
}

TEST_F(ErrorReportDeathTest, FailedAssertReportsConditionText) {
  // The 5 is the distance from this line to the ZEM_ASSERT below; adding or removing a line in
  // between means changing it.
  const int line = __LINE__ + 5;
  EXPECT_DEATH(
      {
        zem::SetAbortFunc(&ReturningAbortHandler);
        volatile int zero = 0;
        ZEM_ASSERT(zero == 1 && "ok");
      },
      std::string("^handler saw .*error_report_test\\.cc:") +
          std::to_string(line) + ": Assert zero == 1 && \"ok\": \n");
}

void ThrowingHandler(const char*, int, const char* message) {
  fprintf(stderr, "handler throws after %s\n", message);
  throw 1;
}

// Also when the handler throws, and when the caller would catch what it
// throws: a failed check inside the library must not let execution go on.
TEST_F(ErrorReportDeathTest, AbortEndsEvenWhenHandlerThrows) {
  EXPECT_DEATH(
      {
        zem::SetAbortFunc(&ThrowingHandler);
        try {
          // A payload size of 0 fails a check inside the library. If the handler's exception got
          // out, the catch-all here would swallow it and the child would live on to print "still
          // running".
          zem::AllocateAlignedBytes(0, nullptr, nullptr);
        } catch (...) {
        }
        fprintf(stderr, "still running\n");
      },
      "^handler throws after Assert payload_size != 0: \n");
}

// An exception from the warn handler is discarded: Warn returns to its
// caller, and the handler stays installed.
TEST_F(ErrorReportTest, WarnDiscardsWhatHandlerThrows) {
  // Two reports follow because the second shows that the handler was not removed after its first
  // throw.
  zem::SetWarnFunc(&ThrowingHandler);
  bool caught = false;
  testing::internal::CaptureStderr();
  try {
    zem::Warn("f.cc", 1, "first");
    zem::Warn("f.cc", 2, "second");
  } catch (...) {
    caught = true;
  }
  EXPECT_FALSE(caught);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "handler throws after first\nhandler throws after second\n");
}

// Another language's exception, raised through the unwinder from a warn
// handler, is discarded too: what the catch-all of the C++ run-time takes in,
// it also deletes through the exception's cleanup.
_Unwind_Exception foreign_exception;
int foreign_deletions = 0;

void DeleteForeign(_Unwind_Reason_Code, _Unwind_Exception*) {
  ++foreign_deletions;
}

// The exception object is static, since it must outlive this frame once unwinding has left it, and
// is reset before each raise. _Unwind_RaiseException returns only if it fails, and then this
// handler would return normally.
void ForeignRaisingHandler(const char*, int, const char*) {
  foreign_exception = _Unwind_Exception();
  foreign_exception.exception_class = 0x5a454d00464f5247;  // "ZEM\0FORG"
  foreign_exception.exception_cleanup = &DeleteForeign;
  _Unwind_RaiseException(&foreign_exception);
}

TEST_F(ErrorReportTest, WarnDiscardsForeignException) {
  zem::SetWarnFunc(&ForeignRaisingHandler);
  foreign_deletions = 0;
  bool escaped = false;
  try {
    zem::Warn("f.cc", 1, "foreign");
  } catch (...) {
    escaped = true;
  }
  EXPECT_FALSE(escaped);
  // Needed beside the check above: a raise that failed would also leave escaped false, but with no
  // deletion counted.
  EXPECT_EQ(foreign_deletions, 1);
}

// Ending the thread from a warn handler is no exception: the thread ends, as
// without the library in between. glibc ends it by unwinding its stack,
// which libc++ can neither tell from a foreign exception nor pass on: built
// with libc++ on glibc, the process ends, glibc saying why.
void ExitingHandler(const char*, int, const char*) { pthread_exit(nullptr); }

#if defined(_LIBCPP_VERSION) && defined(__GLIBC__)
TEST_F(ErrorReportDeathTest, WarnHandlerEndingThreadEndsProcess) {
  zem::SetWarnFunc(&ExitingHandler);
  EXPECT_DEATH(std::thread([] { zem::Warn("f.cc", 1, "bye"); }).join(),
               "exception not rethrown");
}
#else
TEST_F(ErrorReportTest, WarnHandlerMayEndThread) {
  zem::SetWarnFunc(&ExitingHandler);
  bool returned = false;
  std::thread([&] {
    zem::Warn("f.cc", 1, "bye");
    returned = true;
  }).join();
  EXPECT_FALSE(returned);
}
#endif

TEST_F(ErrorReportTest, PassingAssertDoesNothing) {
  zem::SetAbortFunc(&Record);
  int evaluations = 0;
  // The increment shows that the condition is evaluated exactly once, neither skipped nor
  // repeated.
  ZEM_ASSERT(++evaluations == 1);
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(last.calls, 0);
}

// Reporters on several threads while another swaps handlers: every report is
// delivered through exactly one of the handlers that were installed.
std::atomic<int> counted_a{0};
std::atomic<int> counted_b{0};
// Counts only an intact message, so a garbled one makes the final sum fall short.
void CountA(const char*, int, const char* message) {
  if (std::string(message) == "m") counted_a.fetch_add(1);
}
void CountB(const char*, int, const char* message) {
  if (std::string(message) == "m") counted_b.fetch_add(1);
}

TEST_F(ErrorReportTest, ConcurrentReportsAndHandlerSwaps) {
  constexpr int kReporters = 3;
  constexpr int kReports = 2000;
  // Installed before any thread starts; a report that found no handler would go to the default
  // line and be counted nowhere.
  zem::SetWarnFunc(&CountA);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (int i = 0; !done.load(); ++i) {
      // Round 0 installs CountB over CountA, round 1 CountA again, so the previous handler must be
      // one of these two, never null.
      const zem::WarnHandler previous =
          zem::SetWarnFunc(i % 2 ? &CountA : &CountB);
      EXPECT_TRUE(previous == &CountA || previous == &CountB);
      EXPECT_TRUE(zem::GetWarnFunc() == &CountA ||
                  zem::GetWarnFunc() == &CountB);
    }
  });
  std::vector<std::thread> reporters;
  for (int t = 0; t < kReporters; ++t) {
    reporters.emplace_back([] {
      for (int i = 0; i < kReports; ++i) zem::Warn("f.cc", i, "m");
    });
  }
  // The reporters are joined before the flag is set, so that swapping goes on until the last
  // report is out. The sum must then be 3 * 2000 = 6000, however the reports were split.
  for (std::thread& t : reporters) t.join();
  done = true;
  swapper.join();
  EXPECT_EQ(counted_a.load() + counted_b.load(), kReporters * kReports);
}

}  // namespace
