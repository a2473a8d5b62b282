// A child of fork() dispatches by the configuration it inherited, also when
// the fork landed while another thread was reconfiguring: after the setter
// wrote its configuration word and before it invalidated the mask. Only the
// forking thread lives on in the child, so nothing there would finish that
// setter. The test forks in exactly that place, through the setters' seam;
// the child dispatches once, reports, and ends without returning into the
// setter. Its own program: the first case is the process's first setter call.
// Also: a fork after dlclose unloaded the shared object ZEM_SHARED_LIBRARY.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "zem/dispatch_queries.h"
#include "zem/internal/target_detect.h"
#include "zem/target_detect.h"

namespace {

using namespace zem;  // NOLINT: the target constants

struct ChildReport {
  int64_t answer = 0;   // DispatchedTarget() in the child
  bool exited = false;  // the child ended with status 0
};
std::vector<ChildReport> reports;

void ForkAndDispatch() {
  int fds[2];
  ChildReport report;
  if (pipe(fds) != 0) {
    reports.push_back(report);
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int64_t answer = DispatchedTarget();
    const bool sent = write(fds[1], &answer, sizeof answer) == sizeof answer;
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  if (pid > 0) {
    if (read(fds[0], &report.answer, sizeof report.answer) !=
        sizeof report.answer) {
      report.answer = 0;
    }
    int status = 0;
    report.exited = waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
  }
  close(fds[0]);
  reports.push_back(report);
}

constexpr int64_t kAll = 0x6000000034000000;  // slot 12 and below
constexpr int64_t kNoDot = 0x6000000030000000;

TEST(ForkDuringReconfiguration, ChildDispatchesByItsConfiguration) {
  // The processor's best target, then disabled: the first setter call.
  const int64_t best = DispatchedTarget();
  internal::reconfiguring_hook_for_test.store(&ForkAndDispatch);
  DisableTargets(best);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].exited);
  EXPECT_NE(reports[0].answer, best);
  internal::reconfiguring_hook_for_test.store(nullptr);
  EXPECT_EQ(reports[0].answer, DispatchedTarget());

  // Then with every target up to slot 12 and the mask initialised.
  using Setter = void (*)();
  struct Case {
    const char* what;
    Setter setter;  // runs with the seam: the child forks inside it
    int64_t answer;
  } cases[] = {
      {"DisableTargets", [] { DisableTargets(kTargetAdvSimdDotBf16); },
       kTargetAdvSimdAes},
      {"SetSupportedTargetsForTest", [] { SetSupportedTargetsForTest(kNoDot); },
       kTargetAdvSimdAes},
  };
  for (const Case& c : cases) {
    reports.clear();
    SetSupportedTargetsForTest(kAll);
    DisableTargets(0);
    ASSERT_EQ(DispatchedTarget(), kTargetAdvSimdDotBf16);
    internal::reconfiguring_hook_for_test.store(&ForkAndDispatch);
    c.setter();
    internal::reconfiguring_hook_for_test.store(nullptr);
    ASSERT_EQ(reports.size(), 1u) << c.what;
    EXPECT_TRUE(reports[0].exited) << c.what;
    EXPECT_EQ(reports[0].answer, c.answer) << c.what;
    EXPECT_EQ(DispatchedTarget(), c.answer) << c.what;
  }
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
