#include "zem/error_report.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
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

// Formats into the caller's stack buffer and delivers through `handler`, or
// writes the default line `kind` at <name>:<line>: <message> to stderr. Lets
// what the handler throws pass: the callers decide.
void Deliver(void (*handler)(const char*, int, const char*), const char* kind,
             const char* file, int line, const char* format, va_list args) {
  char message[kMessageBytes];
  vsnprintf(message, sizeof(message), format, args);
  if (handler != nullptr) {
    handler(file, line, message);
  } else {
    fprintf(stderr, "%s at %s:%d: %s\n", kind, FileName(file), line, message);
  }
}

[[noreturn]] void EndProcess() {
  fflush(stderr);
  abort();
}

}  // namespace

// Not checked for null references: glibc's forced unwinding carries no
// object, so the C++ run-time binds the reference of the clause that catches
// it to null. The clause never uses it.
__attribute__((no_sanitize("null"))) void Warn(const char* file, int line,
                                               const char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    Deliver(warn_handler.load(std::memory_order_acquire), "Warn", file, line,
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
    Deliver(abort_handler.load(std::memory_order_acquire), "Abort", file, line,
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
