#ifndef ZEM_INTERNAL_PAIR_SAMPLING_H_
#define ZEM_INTERNAL_PAIR_SAMPLING_H_

// Paired sampling: two actions timed back to back, in alternating order,
// many times; the two means of their differences (of all samples, and of
// the samples an interrupt did not lengthen) and which one a figure is; and
// the clock's real step, which sizes the sampling. MeasureShort's pieces,
// and the loop's cost they subtract, are estimated so. Not exported, not
// installed.

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <type_traits>
#include <vector>

namespace zem {
namespace internal {

// Paired samples per round of sampling; the rounds double up to
// kMaxPairRounds while the error exceeds the goal. A sampling cut short by
// its time bound still has kMinPairs pairs (one of each order).
constexpr size_t kPairsPerRound = 16;
constexpr size_t kMaxPairRounds = 5;
constexpr size_t kMinPairs = 2;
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

// The pause between two paired samples spans at least this many of the
// clock's steps (and kMinDitherSpins spins), so that their phases against
// the clock's step are uniform: the rounding then averages out.
constexpr uint64_t kDitherClockSteps = 2;
constexpr uint32_t kMinDitherSpins = 16;

// Interrupts are taken to come at most once per this many seconds of timed
// pieces on average (four times the kernel's timer tick at its highest rate,
// for the interrupts of devices and a host that runs other work too; where
// they come more often, the figures are the plain means, which include
// their time), and to hit at most one sample in kMaxInterruptedShare:
// samples set apart beyond that are the function's own and stay in the
// mean. A figure of a varying cost rests on kMinVaryingSamples samples at
// least.
constexpr double kInterruptSeconds = 250e-6;
constexpr double kMaxInterruptedShare = 4.0;
constexpr size_t kMinVaryingSamples = kPairsPerRound;

// The means of one set of paired differences (first action less second).
struct PairEstimate {
  // Mean of the central samples (kept: those whose ticks' difference lies
  // in [low, high]), and its standard error.
  double robust, robust_error;
  // Mean of all samples, and its standard error.
  double plain, plain_error;
  // Samples taken and kept.
  size_t samples, kept;
  // Ticks of all timed pieces of the samples.
  double timed_ticks;
  // The central window of the ticks' differences.
  double low, high;
  // Samples outside this series' own central window: of the ticks, those
  // not kept; of a count, those its own values set apart.
  size_t apart;
};

// The central window of a series of paired differences: symmetric about
// their median, five median absolute deviations and the rounding's reach
// (four steps of `step`) either way. NaN values are ignored; of none, the
// window is empty.
struct Window {
  double low, high;
};
Window CentralWindow(const double* values, size_t num_values, double step);

// Both means of `deltas`, in the order sampled (even positions with the
// first action first, odd ones with the second first; each mean is the mean
// of the two orders' means, so that what differs between the orders cancels
// whichever samples are left out), over the central window (CentralWindow)
// of `step` ticks. A difference of a paired sample shares its
// middle reading and so lies within two of the clock's steps (`step` ticks)
// of its true value either way; the window keeps every level that rounding
// can produce, so that rounding never biases the robust mean, and neither
// standard error is below a step over the root of the samples' count (what
// the rounding may leave, however well a few samples agree). Samples of a
// cost that takes a few levels (a slow call every so often) are either all
// kept or, where one level holds most, rejected in numbers that CostVaries
// sees. num_deltas >= 1.
PairEstimate PairMeans(const int64_t* deltas, size_t num_deltas, double step);

// Both means of `values` (in the order sampled, as PairMeans), the robust
// one over the samples whose ticks' difference `ticks[i]` lies within [low,
// high]; NaN values (samples that have none) count in neither. Standard errors
// carry a small-sample factor, so that few samples do not pass for a precise
// estimate; of one sample they are infinite.
PairEstimate MeansWithin(const int64_t* ticks, const double* values,
                         size_t num_samples, double low, double high);

// `count`'s means within the ticks' window (MeansWithin), with the samples
// that its own central window sets apart (its step is 1).
PairEstimate CountMeans(const int64_t* ticks, const double* count,
                        size_t num_samples, const PairEstimate& tick_means);

// Paired estimates summed over the pieces of one value.
struct PairSums {
  double robust = 0.0, robust_variance = 0.0;
  double plain = 0.0, plain_variance = 0.0;
  double samples = 0.0, apart = 0.0, timed_ticks = 0.0;

  void Add(const PairEstimate& e) {
    samples += static_cast<double>(e.samples);
    apart += static_cast<double>(e.apart);
    robust += e.robust;
    robust_variance += e.robust_error * e.robust_error;
    plain += e.plain;
    plain_variance += e.plain_error * e.plain_error;
    timed_ticks += e.timed_ticks;
  }
};

// Whether the samples show the function's own cost varying from call to
// call rather than interrupts: more samples set apart than interrupts at one
// per `interrupt_ticks` of timed pieces explain with their chance variation
// (kInterruptSeconds; 0 for a count, which interrupts do not touch: then
// two), so many that their share could, by chance, be a fourth of the
// samples (kMaxInterruptedShare: few samples leave room for none), or a plain
// mean more than three standard errors from the robust one. The figure then
// is the plain mean (the mean over calls), else the robust one (interrupts
// left out).
bool CostVaries(const PairSums& sums, double interrupt_ticks);

// CostVaries judged by counts read beside the ticks where any channel is
// valid (bit c of `valid`: `channels[c]`, c < num_channels): interrupts do
// not touch user-mode counts, so that the ticks' samples set apart are then
// interrupts. Else judged by the ticks.
bool CostVaries(const PairSums& ticks, const PairSums* channels,
                size_t num_channels, uint32_t valid, double interrupt_ticks);

// A figure and its standard error.
struct Figure {
  double value, error;
};
inline Figure Chosen(const PairSums& sums, bool plain) {
  return plain ? Figure{sums.plain, sqrt(sums.plain_variance)}
               : Figure{sums.robust, sqrt(sums.robust_variance)};
}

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

// The readings of EstimatePair from ticks alone: `TickSource::Read()`.
template <class TickSource>
struct TicksOnly {
  using Reading = uint64_t;
  Reading Read() { return TickSource::Read(); }
  static uint64_t Ticks(Reading reading) { return reading; }
  // A paired sample's readings, taken before, between and after its two
  // actions; `first_first` when `first` ran between r0 and r1.
  void Sample(const Reading&, const Reading&, const Reading&, bool) {}
  // Whether the samples so far, whose ticks gave `ticks` (summed in
  // `tick_sums`), show the cost varying (CostVaries): from the ticks alone
  // here.
  bool CostVaries(const PairSums& tick_sums, const PairEstimate& /*ticks*/,
                  double interrupt_ticks) const {
    return internal::CostVaries(tick_sums, interrupt_ticks);
  }
};

// Calls the action at `action` out of line.
template <class Action>
__attribute__((noinline)) void RunAction(void* action) {
  (*static_cast<Action*>(action))();
}

// How one paired estimate samples.
struct PairPlan {
  // Sampling stops once the error of the figure is at most this fraction of
  // it, after `max_rounds` rounds, or once it has taken `max_ticks` (with
  // kMinPairs pairs at least).
  double goal;
  size_t max_rounds;
  uint64_t max_ticks;
  // The clock's step in ticks, and the pause's range in spins.
  uint64_t step;
  uint32_t dither_spins;
  // Ticks per interrupt at most (CostVaries).
  double interrupt_ticks;
};

// Times `first` and `second` back to back, alternating their order, in rounds
// of paired samples, until the plan says stop; returns both means of
// (first - second). Before each sample, `shift(r)` for a pseudo-random r
// runs a varying number of untimed calls, so that a cost that repeats every
// so many calls cannot lock onto the samples' own period; then a
// pseudo-random pause (SpinSteps) moves the phase against the clock's step.
// Sampling stops at the end of a round once the figure's error is within the
// goal (and, where the cost varies, there are kMinVaryingSamples samples),
// after `max_rounds` rounds, or once out of time after a whole pair; a
// sampling whose cost varies goes on to the end of its round, within four
// times its time.
// `source.Read()` supplies the readings, three per sample, and
// `source.Sample` receives them: a source that reads other counters beside
// the ticks, once per timed piece, keeps their differences there, and
// `source.CostVaries` judges whether the cost varies.
template <class Source, class First, class Second, class Shift>
PairEstimate EstimatePair(Source& source, First&& first, Second&& second,
                          Shift&& shift, const PairPlan& plan) {
  first();
  second();
  using Run = void (*)(void*);
  Run runs[2] = {&RunAction<std::remove_reference_t<First>>,
                 &RunAction<std::remove_reference_t<Second>>};
  void* actions[2] = {const_cast<void*>(static_cast<const void*>(&first)),
                      const_cast<void*>(static_cast<const void*>(&second))};
  // Opaque to the optimiser, so that the calls stay indirect and alike.
  asm volatile("" : : "r"(runs), "r"(actions) : "memory");
  std::vector<int64_t> deltas;
  deltas.reserve(kPairsPerRound);
  size_t round = 1, round_end = kPairsPerRound;
  bool extended = false;
  const uint64_t hard_ticks =
      plan.max_ticks > ~uint64_t{0} / 4 ? ~uint64_t{0} : 4 * plan.max_ticks;
  double timed = 0.0;
  PairEstimate estimate = {};
  const uint64_t start = Source::Ticks(source.Read());
  // Each estimate its own pseudo-random sequence, so that the pieces of a
  // value do not all meet the clock's step at the same phases.
  uint32_t random = static_cast<uint32_t>(start) * 2654435761u + 1u;
  for (;;) {
    random = random * 1664525u + 1013904223u;
    shift(random >> 8);
    random = random * 1664525u + 1013904223u;
    SpinSteps((static_cast<uint64_t>(random) * plan.dither_spins) >> 32);
    // One code path for both orders, without a branch on the order: the
    // actions are called out of line through a table, so that the
    // instructions around each action are the same in every position and
    // order and cancel in the difference, also where the source counts
    // single instructions.
    const bool first_first = deltas.size() % 2 == 0;
    const size_t at = first_first ? 0 : 1;
    const auto r0 = source.Read();
    runs[at](actions[at]);
    const auto r1 = source.Read();
    runs[at ^ 1](actions[at ^ 1]);
    const auto r2 = source.Read();
    const uint64_t t0 = Source::Ticks(r0), t1 = Source::Ticks(r1),
                   t2 = Source::Ticks(r2);
    const int64_t d1 = static_cast<int64_t>(t1 - t0);
    const int64_t d2 = static_cast<int64_t>(t2 - t1);
    deltas.push_back(first_first ? d1 - d2 : d2 - d1);
    timed += static_cast<double>(t2 - t0);
    source.Sample(r0, r1, r2, first_first);

    // Whole pairs of orders only, so that an order's own cost cancels.
    const size_t n = deltas.size();
    if (n % 2 != 0 || n < kMinPairs) continue;
    const uint64_t elapsed = t2 - start;
    const bool round_done = n == round_end;
    if (!round_done && elapsed < (extended ? hard_ticks : plan.max_ticks)) {
      continue;
    }
    estimate = PairMeans(deltas.data(), n, static_cast<double>(plan.step));
    estimate.timed_ticks = timed;
    PairSums sums;
    sums.Add(estimate);
    const bool varies = source.CostVaries(sums, estimate, plan.interrupt_ticks);
    const Figure figure = Chosen(sums, varies);
    if (figure.error <= plan.goal * fabs(figure.value) &&
        (!varies || n >= kMinVaryingSamples)) {
      break;
    }
    if ((round_done && round >= plan.max_rounds) || elapsed >= hard_ticks ||
        (elapsed >= plan.max_ticks && !varies)) {
      break;
    }
    // A varying cost out of time samples on to the end of its round.
    extended = extended || elapsed >= plan.max_ticks;
    if (round_done) {
      ++round;
      round_end = 2 * n;
      deltas.reserve(round_end);
    }
  }
  return estimate;
}

// No untimed calls between samples: for actions that call nothing.
inline void NoShift(uint32_t) {}

// EstimatePair with readings from `TickSource::Read()` alone.
template <class TickSource, class First, class Second, class Shift>
PairEstimate EstimatePairWith(First&& first, Second&& second, Shift&& shift,
                              const PairPlan& plan) {
  TicksOnly<TickSource> source;
  return EstimatePair(source, first, second, shift, plan);
}

}  // namespace internal
}  // namespace zem

#endif  // ZEM_INTERNAL_PAIR_SAMPLING_H_
