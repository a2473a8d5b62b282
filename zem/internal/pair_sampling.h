#ifndef ZEM_INTERNAL_PAIR_SAMPLING_H_
#define ZEM_INTERNAL_PAIR_SAMPLING_H_

// Paired sampling: the timed pieces of one value of MeasureShort, each timed
// with and without that value's calls and, beside them, the loop's own cost
// for the same entries, back to back in alternating order; the clock's real
// step and interruptions, which size the sampling and tell an interrupt from
// the function's own cost. The judgement of the samples (which mean a figure
// is) lives in zem/internal/pair_estimate.h. Not exported, not installed.

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "zem/internal/pair_estimate.h"

namespace zem {
namespace internal {

// Samples per arm (timed piece) of the first round; the rounds double up to
// kMaxPairRounds while the error exceeds the goal. Every sampling ends on a
// whole cycle: each arm sampled in both orders.
constexpr size_t kPairsPerRound = 16;
constexpr size_t kMaxPairRounds = 5;

// The clock as the sampling sizes its work by it.
struct ClockStep {
  // The typical jump of the counter when its reading changes, in ticks
  // (at least 1). Where the counter register is updated in coarse steps
  // (an emulator, or a counter far slower than the processor whose reads
  // see every tick) this is what a timing is rounded to, whatever
  // TimerResolution() says of back-to-back reads.
  uint64_t ticks;
  // Steps of SpinSteps per tick.
  double spins_per_tick;
};

// Measured on the first call in the process (thread-safe) and cached.
ClockStep CachedClockStep();

// The clock's interruptions, from kProbeSeconds of timed spins on the first
// call in the process (thread-safe) and cached: how often a timed piece is
// lengthened without any work of its own, and by how much.
constexpr double kProbeSeconds = 8e-3;
constexpr double kProbeChunkSeconds = 15e-6;
ClockInterruptions CachedClockInterruptions();
// The same from `chunks` timed spins of `spins` steps of SpinSteps each, on
// a clock of `step` ticks, with a bound of at least `min_bound` ticks.
ClockInterruptions MeasureClockInterruptions(uint64_t spins, size_t chunks,
                                             double step, double min_bound);

// The pause between two paired samples spans at least this many of the
// clock's steps (and kMinDitherSpins spins), so that their phases against
// the clock's step are uniform: the rounding then averages out.
constexpr uint64_t kDitherClockSteps = 2;
constexpr uint32_t kMinDitherSpins = 16;

// Busy-waits `steps` steps of three instructions: the pause between samples
// that puts the start of the next sample at a different phase of the
// counter's step, so that the mean of many samples resolves less than a tick.
inline void SpinSteps(uint64_t steps) {
  asm volatile(
      "cbz %0, 2f\n"
      "1:\n\t"
      "nop\n\t"
      "subs %0, %0, #1\n\t"
      "b.ne 1b\n"
      "2:"
      : "+r"(steps)
      :
      : "cc");
}

// One timed piece of a value and what it is set against: four actions, each
// run out of line through run[k](action[k]) so that the instructions around
// every action are the same in every position and order: 0, the piece with
// the value's calls; 1, the piece without them; 2 and 3, the loop alone over
// as many entries as 0 and 1. A sample times 0 then 3 against 1 then 2:
// both run the loop over the same entries, and the difference is the
// left-out calls' own cost, the loop's measured at the same moment. Before
// a sample, untimed calls: shift(shift_state, r) for a pseudo-random r.
struct Arm {
  void (*run[4])(void*);
  void* action[4];
  void (*shift)(void*, uint32_t);
  void* shift_state;
};

// How one value samples.
struct PairPlan {
  // Sampling stops at a whole cycle once the first round is in, the timed
  // pieces have taken min_ticks and the error of the figure is at most
  // `goal` of it (judged then and at the end of every round), after
  // `max_rounds` rounds, or once it has taken max_ticks.
  double goal;
  size_t max_rounds;
  uint64_t min_ticks, max_ticks;
  // The pause's range in spins.
  uint32_t dither_spins;
};

// The readings of SampleArms from ticks alone: `TickSource::Read()`.
template <class TickSource>
struct TicksOnly {
  using Reading = uint64_t;
  Reading Read() { return TickSource::Read(); }
  // The ticks that end the interval before a reading and begin the one
  // after it: a reading that takes other counters too reads the ticks on
  // both sides of them, so that their cost falls in no interval.
  static uint64_t Before(Reading reading) { return reading; }
  static uint64_t After(Reading reading) { return reading; }
  // A sample's three readings, before, between and after its two timed
  // intervals; `swapped` when the piece without the value's calls ran
  // first. A source that reads other counters beside the ticks appends
  // their differences to `series` here.
  void Sample(const Reading*, bool, SampleSeries*) {}
};

// Samples the arms in turn, each in alternating order, until the plan says
// stop: before each sample the arm's untimed calls (so that a cost that
// repeats every so many calls cannot lock onto the samples' own period) and
// a pseudo-random pause (SpinSteps, which moves the phase against the
// clock's step); then its two intervals with a reading before, between and
// after them. `series` receives every sample (JudgeSamples with `judge`
// tells when the figure is precise enough); `source.Read()` supplies the
// readings and `source.Sample` receives them.
template <class Source>
void SampleArms(Source& source, const Arm* arms, size_t num_arms,
                const PairPlan& plan, const JudgeContext& judge,
                SampleSeries* series) {
  series->Clear();
  // Opaque to the optimiser, so that the actions' calls stay indirect and
  // alike.
  asm volatile("" : : "r"(arms) : "memory");
  const size_t cycle = 2 * num_arms;
  size_t round = 1, round_end = kPairsPerRound * num_arms;
  series->Reserve(round_end);
  bool judged_ready = false;
  double timed = 0.0;
  const uint64_t start = Source::After(source.Read());
  // Each value its own pseudo-random sequence, so that values do not all
  // meet the clock's step at the same phases.
  uint32_t random = static_cast<uint32_t>(start) * 2654435761u + 1u;
  for (size_t n = 1;; ++n) {
    const Arm& arm = arms[(n - 1) % num_arms];
    const bool swapped = ((n - 1) / num_arms) % 2 != 0;
    random = random * 1664525u + 1013904223u;
    arm.shift(arm.shift_state, random >> 8);
    random = random * 1664525u + 1013904223u;
    SpinSteps((static_cast<uint64_t>(random) * plan.dither_spins) >> 32);
    // One code path for both orders, without a branch on the order: the
    // first interval runs actions a and 3 - a, the second b and 3 - b.
    const size_t a = swapped ? 1 : 0, b = a ^ 1;
    typename Source::Reading r[3];
    r[0] = source.Read();
    arm.run[a](arm.action[a]);
    arm.run[3 - a](arm.action[3 - a]);
    r[1] = source.Read();
    arm.run[b](arm.action[b]);
    arm.run[3 - b](arm.action[3 - b]);
    r[2] = source.Read();
    const uint64_t d0 = Source::Before(r[1]) - Source::After(r[0]);
    const uint64_t d1 = Source::Before(r[2]) - Source::After(r[1]);
    const int64_t delta = static_cast<int64_t>(d0 - d1);
    series->ticks.push_back(swapped ? -delta : delta);
    series->swapped.push_back(swapped);
    series->timed.push_back(static_cast<double>(d0 + d1));
    timed += static_cast<double>(d0 + d1);
    source.Sample(r, swapped, series);

    if (n % cycle != 0) continue;
    const bool out_of_time = Source::Before(r[2]) - start >= plan.max_ticks;
    const bool round_done = n == round_end;
    const bool ready = timed >= static_cast<double>(plan.min_ticks) &&
                       n >= kPairsPerRound * num_arms;
    if (out_of_time || (round_done && round >= plan.max_rounds)) break;
    if (ready && (round_done || !judged_ready)) {
      judged_ready = true;
      const SampleEstimate e = JudgeSamples(*series, judge);
      if (e.ticks.error <= plan.goal * fabs(e.ticks.value)) break;
    }
    if (round_done) {
      ++round;
      round_end *= 2;
      series->Reserve(round_end);
    }
  }
}

// An arm of two actions alone (no loop of their own) for SampleArms, and the
// untimed calls before each sample: `shift(r)`.
template <class First, class Second, class Shift>
struct LambdaArm {
  First first;
  Second second;
  Shift shift;

  template <class Action>
  static void Run(void* action) {
    (*static_cast<Action*>(action))();
  }
  static void Nothing(void*) {}
  static void RunShift(void* shift, uint32_t r) {
    (*static_cast<Shift*>(shift))(r);
  }
  Arm Make() {
    return Arm{{&Run<First>, &Run<Second>, &Nothing, &Nothing},
               {&first, &second, nullptr, nullptr},
               &RunShift,
               &shift};
  }
};

// No untimed calls between samples: for actions that call nothing.
inline void NoShift(uint32_t) {}

// SampleArms on one arm of `first` and `second` with readings from
// `TickSource::Read()` alone.
template <class TickSource, class First, class Second, class Shift>
void SamplePairWith(First first, Second second, Shift shift,
                    const PairPlan& plan, const JudgeContext& judge,
                    SampleSeries* series) {
  LambdaArm<First, Second, Shift> lambdas{first, second, shift};
  const Arm arm = lambdas.Make();
  TicksOnly<TickSource> source;
  SampleArms(source, &arm, 1, plan, judge, series);
}

}  // namespace internal
}  // namespace zem

#endif  // ZEM_INTERNAL_PAIR_SAMPLING_H_
