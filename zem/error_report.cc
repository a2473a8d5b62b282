#include "zem/error_report.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#if defined(__ANDROID__)
#include <dlfcn.h>

#include "zem/internal/error_report.h"
#endif

// The only source of the library built with exceptions: handlers are the
// application's code and may throw, while the rest of the library is built
// without exceptions and is not exception-safe. Nothing a handler throws
// leaves this file.

namespace zem {
namespace {

// Both slots start null (no handler): constant-initialised, no load-time code.
std::atomic<WarnHandler> warn_handler{nullptr};
std::atomic<AbortHandler> abort_handler{nullptr};

// Per-thread accessor copies, so that concurrent accessor calls never race.
thread_local WarnHandler warn_copy = nullptr;
thread_local AbortHandler abort_copy = nullptr;

constexpr size_t kMessageBytes = 800;

// The part of `path` after its last '/' or '\\'; the whole path without any.
const char* FileName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

#if defined(__ANDROID__)
// The default line (without its line end) in the system log too, and an
// abort's as the abort message.
void LogDefaultLine(bool is_abort, const char* name, int line,
                    const char* message) {
  const internal::AndroidLog& log = internal::SystemAndroidLog();
  if (log.write == nullptr && log.set_abort_message == nullptr) return;
  char text[kMessageBytes + 256];
  snprintf(text, sizeof(text), "%s at %s:%d: %s", is_abort ? "Abort" : "Warn",
           name, line, message);
  if (log.write != nullptr) {
    log.write(is_abort ? internal::kAndroidLogFatal : internal::kAndroidLogWarn,
              internal::kAndroidLogTag, text);
  }
  if (is_abort && log.set_abort_message != nullptr) {
    log.set_abort_message(text);
  }
}
#endif

// Formats into the caller's stack buffer and delivers through `handler`, or
// writes the default line Warn (or Abort) at <name>:<line>: <message> to
// stderr (and on Android to the log). Lets what the handler throws pass: the
// callers decide.
void Deliver(void (*handler)(const char*, int, const char*), bool is_abort,
             const char* file, int line, const char* format, va_list args) {
  char message[kMessageBytes];
  vsnprintf(message, sizeof(message), format, args);
  if (handler != nullptr) {
    handler(file, line, message);
  } else {
    fprintf(stderr, "%s at %s:%d: %s\n", is_abort ? "Abort" : "Warn",
            FileName(file), line, message);
#if defined(__ANDROID__)
    LogDefaultLine(is_abort, FileName(file), line, message);
#endif
  }
}

[[noreturn]] void EndProcess() {
  fflush(stderr);
  abort();
}

}  // namespace

#if defined(__ANDROID__)
namespace internal {

const AndroidLog& SystemAndroidLog() {
  static const AndroidLog log = [] {
    AndroidLog found{nullptr, nullptr};
    if (void* liblog = dlopen("liblog.so", RTLD_NOW | RTLD_NOLOAD)) {
      found.write = reinterpret_cast<decltype(found.write)>(
          dlsym(liblog, "__android_log_write"));
    }
    found.set_abort_message =
        reinterpret_cast<decltype(found.set_abort_message)>(
            dlsym(RTLD_DEFAULT, "android_set_abort_message"));
    return found;
  }();
  return log;
}

}  // namespace internal
#endif

// Not checked for null references: glibc's forced unwinding carries no
// object, so the C++ run-time binds the reference of the clause that catches
// it to null. The clause never uses it.
__attribute__((no_sanitize("null"))) void Warn(const char* file, int line,
                                               const char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    Deliver(warn_handler.load(std::memory_order_acquire), false, file, line,
            format, args);
  }
#if defined(__GLIBCXX__)
  catch (abi::__forced_unwind&) {
    // glibc ending the thread (pthread_exit or cancellation in the handler):
    // it must go on to the thread's end, which the unwinder enforces. (Only
    // GCC's C++ library can tell it apart and pass it on; Android ends
    // threads without unwinding.)
    va_end(args);
    throw;
  }
#endif
  catch (...) {
    // Everything else, C++ or another language's exception, is discarded,
    // and the reporting code goes on as after any warning.
  }
  va_end(args);
}

void Abort(const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    Deliver(abort_handler.load(std::memory_order_acquire), true, file, line,
            format, args);
  } catch (...) {
    // Whatever was thrown, thread cancellation included: the process ends
    // here, before the catch could be left.
    EndProcess();
  }
  va_end(args);
  EndProcess();
}

WarnHandler& GetWarnFunc() {
  warn_copy = warn_handler.load(std::memory_order_acquire);
  return warn_copy;
}

AbortHandler& GetAbortFunc() {
  abort_copy = abort_handler.load(std::memory_order_acquire);
  return abort_copy;
}

WarnHandler SetWarnFunc(WarnHandler handler) {
  return warn_handler.exchange(handler, std::memory_order_acq_rel);
}

AbortHandler SetAbortFunc(AbortHandler handler) {
  return abort_handler.exchange(handler, std::memory_order_acq_rel);
}

}  // namespace zem
