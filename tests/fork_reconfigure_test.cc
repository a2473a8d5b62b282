// A child of fork() dispatches by the configuration it inherited, also when
// the fork landed while another thread was reconfiguring: after the setter
// wrote its configuration word and before it ended. Only the forking thread
// lives on in the child, so nothing there would finish that setter. The test
// forks in exactly that place, through the setters' seam; the child
// dispatches once, reports, and ends without returning into the setter. A
// child handler that the program registered before the library registered
// its own (at the process's first setter call, in the first case) runs
// first and dispatches too: within the child's configuration as well. A
// child forked under a cap (ForEachSupportedVariant) dispatches without it.
// Its own program: the first case is the process's first setter call.
// Also: a fork after dlclose unloaded the shared object ZEM_SHARED_LIBRARY.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "zem/dispatch.h"
#include "zem/dispatch_queries.h"
#include "zem/internal/target_detect.h"
#include "zem/target_detect.h"

namespace {

using namespace zem;  // NOLINT: the target constants

struct ChildReport {
  int64_t early = 0;      // DispatchedTarget() in the program's child handler
  int64_t answer = 0;     // DispatchedTarget() in the child, after it
  int64_t supported = 0;  // SupportedTargets() in the child
  bool exited = false;    // the child ended with status 0
};
std::vector<ChildReport> reports;

// The program's own child handler, registered before any setter call.
int64_t early_answer = 0;
void DispatchInChildHandler() { early_answer = DispatchedTarget(); }

void ForkAndDispatch() {
  int fds[2];
  ChildReport report;
  if (pipe(fds) != 0) {
    reports.push_back(report);
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    report.early = early_answer;
    report.answer = DispatchedTarget();
    report.supported = SupportedTargets();
    const bool sent = write(fds[1], &report, sizeof report) == sizeof report;
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  if (pid > 0) {
    if (read(fds[0], &report, sizeof report) != sizeof report) {
      report = ChildReport();
    }
    int status = 0;
    report.exited = waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
  }
  close(fds[0]);
  reports.push_back(report);
}

void ForkWhenWritten(internal::ReconfiguringStep step) {
  if (step == internal::ReconfiguringStep::kWritten) ForkAndDispatch();
}

constexpr int64_t kAll = 0x6000000034000000;  // slot 12 and below
constexpr int64_t kNoDot = 0x6000000030000000;

TEST(ForkDuringReconfiguration, ChildDispatchesByItsConfiguration) {
  ASSERT_EQ(pthread_atfork(nullptr, nullptr, &DispatchInChildHandler), 0);
  // The processor's best target, then disabled: the first setter call.
  const int64_t best = DispatchedTarget();
  internal::reconfiguring_hook_for_test.store(&ForkWhenWritten);
  DisableTargets(best);
  internal::reconfiguring_hook_for_test.store(nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].exited);
  EXPECT_NE(reports[0].answer, best);
  EXPECT_EQ(reports[0].answer, DispatchedTarget());
  EXPECT_EQ(reports[0].early, reports[0].answer);

  // Then with every target up to slot 12 and the mask initialised.
  using Setter = void (*)();
  struct Case {
    const char* what;
    Setter setter;   // runs with the seam: the child forks inside it
    int64_t answer;  // in the child and, but for the cap, in the parent
    int64_t early;   // in the program's handler: where the parent was
  } cases[] = {
      {"DisableTargets", [] { DisableTargets(kTargetAdvSimdDotBf16); },
       kTargetAdvSimdAes, kTargetAdvSimdAes},
      {"SetSupportedTargetsForTest", [] { SetSupportedTargetsForTest(kNoDot); },
       kTargetAdvSimdAes, kTargetAdvSimdAes},
      {"CapSupportedTargets", [] { CapSupportedTargets(kTargetAdvSimd); },
       kTargetAdvSimdDotBf16, kTargetAdvSimd},
  };
  for (const Case& c : cases) {
    reports.clear();
    SetSupportedTargetsForTest(kAll);
    DisableTargets(0);
    ASSERT_EQ(DispatchedTarget(), kTargetAdvSimdDotBf16);
    internal::reconfiguring_hook_for_test.store(&ForkWhenWritten);
    c.setter();
    internal::reconfiguring_hook_for_test.store(nullptr);
    const int64_t cap = CapSupportedTargets(0);
    ASSERT_EQ(reports.size(), 1u) << c.what;
    EXPECT_TRUE(reports[0].exited) << c.what;
    EXPECT_EQ(reports[0].answer, c.answer) << c.what;
    EXPECT_EQ(reports[0].early, c.early) << c.what;
    EXPECT_EQ(reports[0].supported, SupportedTargets()) << c.what;
    EXPECT_EQ(DispatchedTarget(), c.answer) << c.what;
    EXPECT_EQ(cap, c.early == c.answer ? 0 : c.early) << c.what;
  }
  SetSupportedTargetsForTest(0);
  DisableTargets(0);
}

// Forked while ForEachSupportedVariant caps the supported set at each of the
// table's targets in turn: the child dispatches by the program's own
// configuration; the program's handler, before the library's, within it.
int64_t AnswerAdvSimdAes() { return kTargetAdvSimdAes; }
int64_t AnswerAdvSimd() { return kTargetAdvSimd; }
int64_t AnswerFallback() { return kTargetFallback; }
using CappedTable =
    DispatchTable<int64_t(), Variant<kTargetAdvSimdAes, &AnswerAdvSimdAes>,
                  Variant<kTargetAdvSimd, &AnswerAdvSimd>,
                  Variant<kTargetFallback, &AnswerFallback>>;

TEST(ForkUnderACap, ChildDispatchesByTheProgramsConfiguration) {
  SetSupportedTargetsForTest(kAll);
  DisableTargets(kTargetAdvSimdDotBf16);
  std::vector<int64_t> capped;
  reports.clear();
  ForEachSupportedVariant<CappedTable>([&](int64_t target) {
    ASSERT_EQ(CappedTable::Call(), target);
    capped.push_back(DispatchedTarget());  // the mask stored under the cap
    ForkAndDispatch();
  });
  EXPECT_EQ(capped, (std::vector<int64_t>{kTargetAdvSimdAes, kTargetAdvSimd,
                                          kTargetFallback}));
  ASSERT_EQ(reports.size(), capped.size());
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(NameOfTarget(capped[i]));
    EXPECT_TRUE(reports[i].exited);
    EXPECT_EQ(reports[i].answer, kTargetAdvSimdAes);
    EXPECT_EQ(reports[i].supported, kNoDot);
    EXPECT_EQ(reports[i].early, capped[i]);
  }
  EXPECT_EQ(DispatchedTarget(), kTargetAdvSimdAes);
  SetSupportedTargetsForTest(0);
  DisableTargets(0);
}

bool Mapped(const char* name) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == nullptr) return true;
  char line[4096];
  bool found = false;
  while (fgets(line, sizeof line, maps) != nullptr) {
    found = found || strstr(line, name) != nullptr;
  }
  fclose(maps);
  return found;
}

// The fork handler goes with the library: once dlclose has unloaded a copy
// whose setter registered it, a fork runs nothing of that copy.
TEST(ForkAfterUnload, ChildStartsNormally) {
  void* library = dlopen(ZEM_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const auto disable = reinterpret_cast<void (*)(int64_t)>(
      dlsym(library, "_ZN3zem14DisableTargetsEl"));
  ASSERT_NE(disable, nullptr) << dlerror();
  disable(0);
  ASSERT_EQ(dlclose(library), 0) << dlerror();
  const char* name = strrchr(ZEM_SHARED_LIBRARY, '/') + 1;
  ASSERT_FALSE(Mapped(name)) << "the loader kept " << name;
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
