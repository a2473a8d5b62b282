// The Android branches, compiled for Android (__ANDROID__) against this
// system's C library: zem/error_report.cc and zem/dispatch.h. The system's
// functions the default lines reach are looked up at run time; here they
// are a stand-in liblog.so (android/fake_liblog.cc), which the program
// links, and the program's own android_set_abort_message.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tests/support/default_handlers.h"
#include "zem/error_report.h"
#include "zem/internal/error_report.h"

extern "C" int __android_log_write(int priority, const char* tag,
                                   const char* text);
extern "C" const char* fake_log_lines();
extern "C" void fake_log_clear();

// As bionic's (which the crash report shows): here on standard error, after
// the log's lines so far, as the Abort death tests read them.
extern "C" __attribute__((visibility("default"))) void
android_set_abort_message(const char* message) {
  fprintf(stderr, "abort message: %s\nlog: %s", message, fake_log_lines());
}

const char* AndroidDisableTargetsVariable();  // android/dispatch_android.cc

namespace {

// No handler installed (the default lines), the stand-in log empty.
class AndroidBranchesTest : public zem_test::DefaultHandlersTest {
 protected:
  void SetUp() override {
    fake_log_clear();
    DefaultHandlersTest::SetUp();
  }
};
using AndroidBranchesDeathTest = AndroidBranchesTest;

TEST_F(AndroidBranchesTest, FindsTheSystemFunctions) {
  const zem::internal::AndroidLog& log = zem::internal::SystemAndroidLog();
  EXPECT_EQ(log.write, &__android_log_write);
  EXPECT_EQ(log.set_abort_message, &android_set_abort_message);
}

// The default warning's line on standard error as on Linux, and the same
// text (without its line end) in the log, as a warning tagged zem.
TEST_F(AndroidBranchesTest, DefaultWarningAlsoInTheLog) {
  const std::string long_message(900, 'm');
  struct Case {
    const char* file;
    const char* message;
    std::string line;
  } cases[] = {
      {"a/b\\c/name.ext", "x=5", "Warn at name.ext:7: x=5"},
      {"f.cc", long_message.c_str(),
       "Warn at f.cc:7: " + long_message.substr(0, 799)},
  };
  for (const Case& c : cases) {
    fake_log_clear();
    testing::internal::CaptureStderr();
    zem::Warn(c.file, 7, "%s", c.message);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line + "\n");
    EXPECT_EQ(std::string(fake_log_lines()), "5 zem: " + c.line + "\n");
  }
}

void Quiet(const char*, int, const char*) {}

// An installed handler is the application's: nothing goes to the log.
TEST_F(AndroidBranchesTest, InstalledHandlerLogsNothing) {
  zem::SetWarnFunc(&Quiet);
  zem::Warn("f.cc", 1, "handled");
  EXPECT_STREQ(fake_log_lines(), "");
}

// What else a process that aborts says: nothing, or user-mode emulation's
// line.
#define ZEM_TEST_EMULATOR_LINE "(qemu: [^\n]*\n)?$"

// The default abort: its line on standard error, in the log as fatal, and
// as the abort message, set before the process ends.
TEST_F(AndroidBranchesDeathTest, DefaultAbortSetsTheAbortMessage) {
  EXPECT_DEATH(zem::Abort("x/y/z.cc", 5, "bad %d", 1),
               "^Abort at z.cc:5: bad 1\n"
               "abort message: Abort at z.cc:5: bad 1\n"
               "log: 7 zem: Abort at z.cc:5: bad 1\n" ZEM_TEST_EMULATOR_LINE);
}

void Handled(const char*, int, const char* message) {
  fprintf(stderr, "handled %s\n", message);
}

TEST_F(AndroidBranchesDeathTest, InstalledAbortHandlerSetsNoAbortMessage) {
  zem::SetAbortFunc(&Handled);
  EXPECT_DEATH(zem::Abort("z.cc", 5, "bad"),
               "^handled bad\n" ZEM_TEST_EMULATOR_LINE);
}

// dispatch.h reads ZEM_DISABLE_TARGETS through getauxval(AT_SECURE) and
// getenv on Android (bionic has no secure_getenv).
TEST(AndroidDispatchTest, ReadsTheVariableOutsideSetUserIdPrograms) {
  ASSERT_EQ(unsetenv("ZEM_DISABLE_TARGETS"), 0);
  EXPECT_EQ(AndroidDisableTargetsVariable(), nullptr);
  ASSERT_EQ(setenv("ZEM_DISABLE_TARGETS", "Scalable", 1), 0);
  ASSERT_NE(AndroidDisableTargetsVariable(), nullptr);
  EXPECT_STREQ(AndroidDisableTargetsVariable(), "Scalable");
  unsetenv("ZEM_DISABLE_TARGETS");
}

}  // namespace
