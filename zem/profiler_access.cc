#include "zem/profiler_access.h"

namespace zem {

Profiler& Profiler::Get() {
  // The compiler's thread-safe initialisation of a local static: threads that
  // arrive during the first call wait for it, later calls take one acquire
  // load of the guard. A plain pointer has no destructor, so nothing is
  // registered for exit and the object is never freed.
  static Profiler* const instance = new Profiler();
  return *instance;
}

}  // namespace zem
