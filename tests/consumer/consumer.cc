// Uses the installed headers and shared object the way an application would.
// dispatch.h, for an application's own tables, needs C++17.
#include <stdio.h>

#include "zem/dispatch.h"
#include "zem/dispatch_queries.h"
#include "zem/target_detect.h"

int main() {
  const long long supported = zem::SupportedTargets();
  const long long dispatched = zem::DispatchedTarget();
  printf("consumer: supported 0x%llx, dispatched 0x%llx, %zu-byte vectors\n",
         supported, dispatched, zem::VectorBytes());
  return (supported & dispatched) != 0 && zem::VectorBytes() == 16 ? 0 : 1;
}
