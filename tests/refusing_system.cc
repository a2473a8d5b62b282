// Preloaded into zem-info by check_zem_info.sh: the system refuses a
// process what Android refuses an app, so that the report's reasons can be
// seen. ZEM_TEST_REFUSE=query: the query of the paranoid file's status
// (stat) fails with EACCES, as SELinux makes it fail; =open: opening a
// performance event fails with EACCES, as perf_event_paranoid 3 does.
// Everything else goes to the C library.

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>

// (Not from <sys/stat.h>, whose declaration carries the C library's
// attributes.)
struct stat;

namespace {

bool Refuses(const char* what) {
  const char* refused = getenv("ZEM_TEST_REFUSE");
  return refused != nullptr && strcmp(refused, what) == 0;
}

// The C library's own function `name`, found at its first call. (Not a
// guarded static: the C++ run-time's guard calls syscall itself. Not in a
// constructor: other libraries' constructors may come first.)
template <typename Function>
Function Next(Function& next, const char* name) {
  Function found = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
  if (found == nullptr) {
    found = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    __atomic_store_n(&next, found, __ATOMIC_RELEASE);
  }
  return found;
}

using Stat = int (*)(const char*, struct stat*);
using Syscall = long (*)(long, ...);
Stat next_stat = nullptr;
Syscall next_syscall = nullptr;

}  // namespace

extern "C" int stat(const char* path, struct stat* status) {
  if (Refuses("query") &&
      strcmp(path, "/proc/sys/kernel/perf_event_paranoid") == 0) {
    errno = EACCES;
    return -1;
  }
  return Next(next_stat, "stat")(path, status);
}

extern "C" long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& argument : a) argument = va_arg(args, long);
  va_end(args);
  if (number == SYS_perf_event_open && Refuses("open")) {
    errno = EACCES;
    return -1;
  }
  return Next(next_syscall, "syscall")(number, a[0], a[1], a[2], a[3], a[4],
                                       a[5]);
}
