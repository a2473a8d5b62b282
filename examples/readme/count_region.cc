// Instructions and branches of a region of code, from counter snapshots.
#include <stdio.h>

#include "zem/perf_counters.h"

using zem::platform::PerfCounters;

int main() {
  // Counts the calling thread, in user mode; false where nothing opens
  // (no kernel support, perf_event_paranoid, seccomp, user-mode emulators).
  if (!PerfCounters::Init() || !PerfCounters::StartAll()) {
    printf("no performance counters here\n");
    return 0;
  }
  const PerfCounters before;
  volatile unsigned sum = 0;
  for (unsigned i = 0; i < 1000; ++i) sum = sum + i;  // the region
  const PerfCounters after;
  PerfCounters::StopAllAndReset();
  const PerfCounters::Counter counters[] = {PerfCounters::instructions,
                                            PerfCounters::branches};
  const char* names[] = {"instructions", "branches"};
  for (int i = 0; i < 2; ++i) {
    if (!after.IsValid(counters[i])) continue;  // the processor lacks it
    const double count = after.Get(counters[i]) - before.Get(counters[i]);
    printf("%s per iteration: %.2f\n", names[i], count / 1000);
  }
  // Above 1.0: the kernel shared the hardware and the values are estimates.
  printf("scale: %.2f\n", after.MaxScale());
}
