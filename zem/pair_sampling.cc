// Paired sampling's view of the clock: its real step, and its interruptions.

#include "zem/internal/pair_sampling.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "zem/internal/nanobenchmark.h"
#include "zem/internal/pair_estimate.h"
#include "zem/internal/robust_statistics.h"
#include "zem/internal/tick_timer.h"

namespace zem {
namespace internal {
namespace {

// The counter's typical jump: from a reading, read until it changes, a few
// dozen times; the median of the jumps (an interrupt only makes one jump
// longer). A counter that does not move within 2^24 reads counts as a step
// of 1 tick.
uint64_t MeasureStepTicks() {
  constexpr size_t kJumps = 33;
  constexpr uint32_t kMaxReads = uint32_t{1} << 24;
  uint64_t jumps[kJumps];
  for (uint64_t& jump : jumps) {
    const uint64_t from = platform::ReadTicks();
    uint64_t to = from;
    for (uint32_t reads = 0; to == from && reads < kMaxReads; ++reads) {
      to = platform::ReadTicks();
    }
    jump = to - from;
  }
  return std::max<uint64_t>(MedianValue(jumps, kJumps), 1);
}

// Spins of SpinSteps per tick: the spin count doubles until one run spans
// 256 steps of the clock; the fastest of three such runs (an interrupt only
// slows one).
double MeasureSpinsPerTick(uint64_t step_ticks) {
  const uint64_t span = 256 * step_ticks;
  uint64_t spins = 64;
  double best = 0.0;
  for (int runs = 0; runs < 3 && spins < (uint64_t{1} << 40);) {
    const uint64_t start = platform::ReadTicks();
    SpinSteps(spins);
    const uint64_t elapsed = platform::ReadTicks() - start;
    if (elapsed < span) {
      spins *= 2;
      continue;
    }
    best = std::max(best,
                    static_cast<double>(spins) / static_cast<double>(elapsed));
    ++runs;
  }
  return best > 0.0 ? best : 1.0;
}

}  // namespace

ClockStep CachedClockStep() {
  static const ClockStep step = [] {
    const uint64_t ticks = MeasureStepTicks();
    return ClockStep{ticks, MeasureSpinsPerTick(ticks)};
  }();
  return step;
}

ClockInterruptions MeasureClockInterruptions(uint64_t spins, size_t chunks,
                                             double step, double min_bound) {
  std::vector<double> durations(std::max<size_t>(chunks, 1));
  for (double& d : durations) {
    const uint64_t from = platform::ReadTicks();
    SpinSteps(spins);
    d = static_cast<double>(platform::ReadTicks() - from);
  }
  return JudgeInterruptions(durations.data(), durations.size(), step,
                            min_bound);
}

ClockInterruptions CachedClockInterruptions() {
  static const ClockInterruptions clock = [] {
    const ClockStep step = CachedClockStep();
    const double ticks_per_second = CachedTicksPerSecond();
    const double chunk_ticks = kProbeChunkSeconds * ticks_per_second;
    const uint64_t spins =
        static_cast<uint64_t>(ceil(chunk_ticks * step.spins_per_tick));
    return MeasureClockInterruptions(
        spins, static_cast<size_t>(kProbeSeconds / kProbeChunkSeconds),
        static_cast<double>(step.ticks),
        kMinInterruptSeconds * ticks_per_second);
  }();
  return clock;
}

}  // namespace internal
}  // namespace zem
