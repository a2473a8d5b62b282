#ifndef ZEM_PROFILER_ACCESS_H_
#define ZEM_PROFILER_ACCESS_H_

// The one process-wide profiler object.

#include "zem/export.h"

namespace zem {

class Profiler {
 public:
  // The process-wide instance, created on the heap by the first call (once,
  // also when threads make their first calls at the same time) and never
  // destroyed. Every call returns the same object.
  ZEM_EXPORT static Profiler& Get();
};

}  // namespace zem

#endif  // ZEM_PROFILER_ACCESS_H_
