#ifndef ZEM_ERROR_REPORT_H_
#define ZEM_ERROR_REPORT_H_

// Warnings and fatal errors, delivered through handlers the application may
// replace, and the always-on assertion ZEM_ASSERT.

#include "zem/export.h"

namespace zem {

// A handler receives the call site's file exactly as it was passed, its line,
// and the formatted message; the message is valid only during the call.
using WarnHandler = void (*)(const char* file, int line, const char* message);
using AbortHandler = void (*)(const char* file, int line, const char* message);

// Formats the printf-style message (at most 799 characters kept) and hands it
// to the installed warn handler, or writes "Warn at <name>:<line>: <message>"
// to standard error when none is installed. Always returns: an exception
// thrown by the handler is caught and discarded, because the library code
// that warns goes on after the warning and is not exception-safe. (Ending the
// thread from the handler with pthread_exit or cancellation still ends it,
// built with GCC's C++ library. glibc ends a thread by unwinding its stack,
// which libc++ cannot tell from a foreign exception nor pass on: built with
// libc++ on glibc, the process ends then. Android's threads end without
// unwinding.)
ZEM_EXPORT void Warn(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// As Warn, with the abort handler and "Abort at ...". Then flushes standard
// error and ends the process (abort), also when the handler returns or
// throws: nothing the handler throws leaves Abort.
[[noreturn]] ZEM_EXPORT void Abort(const char* file, int line,
                                   const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Return a reference to the calling thread's copy of the handler installed at
// the time of the call. Writing through it installs nothing.
ZEM_EXPORT WarnHandler& GetWarnFunc();
ZEM_EXPORT AbortHandler& GetAbortFunc();

// Install a handler (null restores the default line); return the previous one.
ZEM_EXPORT WarnHandler SetWarnFunc(WarnHandler handler);
ZEM_EXPORT AbortHandler SetAbortFunc(AbortHandler handler);

}  // namespace zem

// Always compiled in. On failure: Abort with "Assert <condition text>: ".
#define ZEM_ASSERT(condition)                                            \
  do {                                                                   \
    if (!(condition)) {                                                  \
      ::zem::Abort(__FILE__, __LINE__, "Assert %s: %s", #condition, ""); \
    }                                                                    \
  } while (0)

#endif  // ZEM_ERROR_REPORT_H_
