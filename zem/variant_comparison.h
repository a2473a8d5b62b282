#ifndef ZEM_VARIANT_COMPARISON_H_
#define ZEM_VARIANT_COMPARISON_H_

// Every variant of a dispatch table measured side by side on this processor:
// per variant and input, the ticks of one call and, where the kernel's
// counters open, its instructions; the variant dispatch picks; and, per
// input, the fastest, claimed only where every variant that dispatch may
// pick was measured. The result prints as a table and as JSON.
//
//   size_t CallDot(const void*, size_t n) {  // one call of size n
//     return static_cast<uint32_t>(DotI8Table::Call(a, b, n));
//   }
//   const size_t sizes[] = {16, 256, 4096};
//   const zem::VariantComparison c = zem::MeasureVariants<DotI8Table>(
//       &CallDot, nullptr, sizes, 3, zem::Params());
//   c.Print();  // or c.Json()
//
// Header-only: the measuring loop runs in the caller's code, where it
// restores the cap also while an exception (an allocation that failed)
// passes, and the result holds standard containers, which the shared
// object's interface never takes. The text and the JSON are written in
// zem/variant_comparison_text.h, which this header includes.

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/auxv.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "zem/dispatch.h"
#include "zem/error_report.h"
#include "zem/nanobenchmark.h"
#include "zem/target_detect.h"
#include "zem/tick_timer.h"

namespace zem {

// One variant: a row of the comparison.
struct VariantFigures {
  int64_t target = 0;
  // MeasureShortCounts' records, ascending by input: one per input it
  // measured, which is every input of the comparison but those whose
  // measurement failed (the reason went to the warn handler).
  std::vector<CountedResult> results;

  bool Measured() const { return !results.empty(); }
};

// What a comparison says of the dispatched variant at one input.
enum class DispatchVerdict {
  kFastest,      // no variant beats it there (the fastest, or tied with it
                 // within the errors), and every variant was measured there
  kBeaten,       // a measured variant beats it by more than the errors
  kUnknown,      // none of those measured beats it, but one is unmeasured
  kNotMeasured,  // it has no figure there
};

// What MeasureVariants found. Rows are variants, columns inputs.
struct VariantComparison {
  static constexpr size_t kNone = ~size_t{0};
  // How many standard errors apart Beats asks two figures to be.
  static constexpr double kErrorsApart = 3.0;

  // The distinct inputs, ascending.
  std::vector<size_t> inputs;
  // Every variant dispatch may pick, best target first; each holds the
  // records it got.
  std::vector<VariantFigures> variants;
  // The target whose variant the table calls, before the call and after it
  // (Table::Target()).
  int64_t dispatched = 0;
  // platform::InvariantTicksPerSecond(), to turn ticks into seconds; 0 when
  // unknown.
  double ticks_per_second = 0.0;
  // Measured under user-mode emulation, which runs every processor model at
  // the host's pace: the figures are the emulator's, not the modelled
  // processor's.
  bool emulated = false;

  // The row of the dispatched variant, or kNone.
  size_t DispatchedRow() const;
  // The record of variant `row` at input `column`, or null where it has none.
  const CountedResult* Record(size_t row, size_t column) const;
  // At `column`: variant `slow`'s ticks over variant `fast`'s (how many
  // times as fast `fast` is), NaN where either has no record or `fast` reads
  // 0 ticks.
  double Ratio(size_t slow, size_t fast, size_t column) const;
  // Ratio of the fallback's row over `row` (NaN without a fallback row).
  double SpeedAgainstFallback(size_t row, size_t column) const;

  // The verdict rules, also for code that acts on a comparison.
  //
  // Whether variant `fast` is faster than variant `slow` at `column` by more
  // than both figures' errors: a figure lies within three of its standard
  // errors (worst_rel_mad) of the truth, so ticks S - F > 3 (S * S's
  // worst_rel_mad + F * F's worst_rel_mad). False where either has no
  // record, and where the error is not a number.
  bool Beats(size_t fast, size_t slow, size_t column) const;
  // Whether every variant has a record at `column`.
  bool Complete(size_t column) const;
  // The rows without a record at `column`, best target first.
  std::vector<size_t> Unmeasured(size_t column) const;
  // The row with the fewest ticks per call at `column` among those measured
  // there (of equal ones the better target), or kNone when none was.
  size_t Fastest(size_t column) const;
  // The rows measured at `column` that no other row beats there (Beats): the
  // fastest and those tied with it within the errors, best target first;
  // empty when none was measured. The fastest at `column` only where
  // Complete(column).
  std::vector<size_t> FastestWithinError(size_t column) const;
  // The fastest of the variants that beat the dispatched one at `column`,
  // or kNone when none does, or when the dispatched variant has no record
  // there.
  size_t FasterThanDispatched(size_t column) const;
  // The dispatched variant at `column` (DispatchVerdict).
  DispatchVerdict Verdict(size_t column) const;
  // Whether the variants measured the same: two or more rows, and at every
  // input where two or more have a record, all their instructions per call
  // agree within half an instruction (where every one was counted) or their
  // ticks are equal (where not), at least one such input. Variants of
  // different targets run different code, so the likely cause is a `func`
  // that calls one variant directly instead of through the table.
  bool VariantsAlike() const;

  // The table: a row per variant (the dispatched one marked with "*"), its
  // largest relative error, and per input the ticks per call, the
  // instructions per call in brackets where counted, and the speed against
  // the fallback ("2.50x": the fallback takes 2.5 times as long), "failed"
  // where there is no record. Then:
  //   "fastest: AdvSimd at 16; Scalable = AdvSimd at 256": per input where
  //     every variant was measured, FastestWithinError (tied ones joined by
  //     " = ");
  //   "fastest measured: ...; not measured: AdvSimd (4096), ...": the same
  //     at the other inputs, among those measured, and who was not;
  //   "dispatched: NAME, ...": "the fastest at every input within the
  //     error" where every verdict is kFastest; otherwise every input where
  //     it is beaten ("not the fastest at 16 (AdvSimd 1.25x as fast), ..."),
  //     and, where verdicts are unknown or it was not measured, those
  //     inputs, and those where it is the fastest;
  //   a line each where VariantsAlike() and where emulated.
  // Numbers are written with "." whatever the locale.
  std::string Text() const;
  // The same as one JSON object: "inputs", "dispatched" (a target name),
  // "ticks_per_second", "emulated", "variants_alike", "variants" (each:
  // "target", "dispatched", "measured", and per input "ticks_per_call",
  // "worst_rel_mad", "instructions_per_call", "vs_fallback", null where
  // absent), and per input "not_measured" (the target names), "fastest"
  // (FastestWithinError's names where Complete, else null),
  // "fastest_measured" (its names, null where none was measured),
  // "dispatched_fastest" (true for kFastest, false for kBeaten, else null);
  // then "not_fastest" (each: "input", "faster", "ratio": the dispatched
  // variant's ticks over the faster one's). Numbers in the C locale's form.
  std::string Json() const;
  // Writes Text() to `out`.
  void Print(FILE* out = stdout) const { fputs(Text().c_str(), out); }
};

namespace internal {

// Whether this process runs under user-mode emulation: it has no vDSO,
// which the arm64 Linux kernel always maps (and QEMU's user mode, before
// 8.1, does not). Newer emulators that map one are not recognised.
inline bool UserModeEmulation() { return getauxval(AT_SYSINFO_EHDR) == 0; }

// The distinct values of `values`, ascending.
inline std::vector<size_t> DistinctInputs(const size_t* values, size_t count) {
  std::vector<size_t> distinct(values, values + count);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  return distinct;
}

// What MeasureKeepingRecords measures with: MeasureShortCounts (or, in
// tests, a stand-in).
using CountedMeasure = size_t (*)(BenchFunc func, const uint8_t* arg,
                                  const size_t* inputs, size_t num_inputs,
                                  CountedResult* results, const Params& params);

// `measure` (MeasureShortCounts) of `func` over `inputs`, keeping every
// record it measured: where an input fails (its warning names it), the records
// of the inputs before it stay, and the inputs after it are measured by another
// call over them alone (the same stream less the inputs done). A failure
// before any record leaves out the smallest input (the one a busy machine
// resolves least well) and tries once more; a second such failure in a row,
// or parameters that measure nothing, end the row. The inputs without a
// record go to `lost`, ascending.
inline std::vector<CountedResult> MeasureKeepingRecords(
    CountedMeasure measure, BenchFunc func, const uint8_t* arg,
    const size_t* inputs, size_t num_inputs, const Params& params,
    std::vector<size_t>* lost) {
  std::vector<size_t> remaining(inputs, inputs + num_inputs);
  std::vector<CountedResult> kept, records(num_inputs);
  const bool measures_nothing =
      params.max_skip == 0 || params.copies_per_skip == 0;
  bool failed_before_any = false;
  while (!remaining.empty()) {
    const std::vector<size_t> distinct =
        DistinctInputs(remaining.data(), remaining.size());
    // A failed call writes the records of the inputs before the one that
    // failed: those are the ones whose figure it wrote.
    for (CountedResult& r : records) r.ticks.ticks_per_call = NAN;
    const size_t measured = measure(func, arg, remaining.data(),
                                    remaining.size(), records.data(), params);
    size_t written = measured;
    while (measured == 0 && written < distinct.size() &&
           !isnan(records[written].ticks.ticks_per_call)) {
      ++written;
    }
    kept.insert(kept.end(), records.begin(), records.begin() + written);
    if (measured != 0) break;
    if (measures_nothing || (written == 0 && failed_before_any)) {
      lost->insert(lost->end(), distinct.begin() + written, distinct.end());
      break;
    }
    failed_before_any = written == 0;
    const size_t failed = distinct[written];
    lost->push_back(failed);
    remaining.erase(std::remove_if(remaining.begin(), remaining.end(),
                                   [failed](size_t v) { return v <= failed; }),
                    remaining.end());
  }
  return kept;
}

// "16, 256, 4096": `values` joined.
inline std::string JoinInputs(const std::vector<size_t>& values) {
  std::string text;
  for (size_t v : values) {
    text += text.empty() ? "" : ", ";
    text += std::to_string(v);
  }
  return text;
}

}  // namespace internal

// Measures every variant of `Table` that dispatch may pick here
// (DispatchableTargets<Table>(): those of the targets SupportedTargets()
// holds, and the fallback), best first, each with MeasureShortCounts of
// `func` over `inputs`: the cost of measuring each variant alone. `func`
// must reach the variants through the table (Table::Call, as dispatch
// reaches them): during each measurement the supported set is capped at
// that variant's target, as in ForEachSupportedVariant, so every table
// dispatches as on a processor whose best target it is. An input whose
// figure fails loses that cell alone (MeasureKeepingRecords), and a warning
// names the variant and the inputs it lacks; an exception from `func` ends
// that variant's measurement (MeasureShortCounts warns). A row whose
// dispatch went elsewhere, because the configuration changed meanwhile,
// keeps no record and warns. An empty list of inputs warns and measures
// nothing (the rows are there, unmeasured). Where VariantsAlike(), a
// warning says that `func` seems not to call the table.
//
// Other threads go on dispatching meanwhile, under the cap: each call runs
// the variant being measured or one of the lesser targets, never a target
// the program's configuration excludes. The disabled set and the test
// override are never changed (a reconfiguration meanwhile applies at once,
// within the cap, and stays); a child forked meanwhile dispatches without
// the cap. Run one comparison at a time: two at once cap each other.
template <typename Table>
VariantComparison MeasureVariants(BenchFunc func, const uint8_t* arg,
                                  const size_t* inputs, size_t num_inputs,
                                  const Params& params) {
  VariantComparison comparison;
  comparison.dispatched = Table::Target();
  comparison.emulated = internal::UserModeEmulation();
  comparison.inputs = internal::DistinctInputs(inputs, num_inputs);
  if (num_inputs == 0) {
    Warn(__FILE__, __LINE__,
         "MeasureVariants: no inputs, so nothing is measured");
    int64_t remaining = DispatchableTargets<Table>();
    for (; remaining != 0; remaining &= remaining - 1) {
      comparison.variants.push_back({remaining & -remaining, {}});
    }
    return comparison;
  }
  ForEachSupportedVariant<Table>([&](int64_t target) {
    VariantFigures row;
    row.target = target;
    std::vector<size_t> lost;
    row.results = internal::MeasureKeepingRecords(
        &MeasureShortCounts, func, arg, inputs, num_inputs, params, &lost);
    const int64_t ran = Table::Target();
    if (ran != target) {
      Warn(__FILE__, __LINE__,
           "MeasureVariants: %s not measured: the table dispatched to %s "
           "(the configuration changed meanwhile)",
           NameOfTarget(target), NameOfTarget(ran));
      row.results.clear();
    } else if (!lost.empty()) {
      const std::string shown = internal::JoinInputs(lost);
      Warn(__FILE__, __LINE__, "MeasureVariants: %s not measured at %s%s",
           NameOfTarget(target), shown.c_str(),
           row.Measured() ? " (the other inputs were)" : ", no input");
    }
    comparison.variants.push_back(std::move(row));
  });
  comparison.ticks_per_second = platform::InvariantTicksPerSecond();
  if (comparison.VariantsAlike()) {
    Warn(__FILE__, __LINE__,
         "MeasureVariants: every variant measured the same; does func call "
         "them through the table (Table::Call)? A variant called directly "
         "is measured in every row");
  }
  return comparison;
}

// ---------------------------------------------------------------------------
// The verdict rules.

inline size_t VariantComparison::DispatchedRow() const {
  for (size_t row = 0; row < variants.size(); ++row) {
    if (variants[row].target == dispatched) return row;
  }
  return kNone;
}

inline const CountedResult* VariantComparison::Record(size_t row,
                                                      size_t column) const {
  for (const CountedResult& r : variants[row].results) {
    if (r.ticks.input_value == inputs[column]) return &r;
  }
  return nullptr;
}

inline double VariantComparison::Ratio(size_t slow, size_t fast,
                                       size_t column) const {
  const CountedResult* s = Record(slow, column);
  const CountedResult* f = Record(fast, column);
  if (s == nullptr || f == nullptr || !(f->ticks.ticks_per_call > 0.0f)) {
    return NAN;
  }
  return s->ticks.ticks_per_call / static_cast<double>(f->ticks.ticks_per_call);
}

inline double VariantComparison::SpeedAgainstFallback(size_t row,
                                                      size_t column) const {
  for (size_t fallback = 0; fallback < variants.size(); ++fallback) {
    if (variants[fallback].target == kTargetFallback) {
      return Ratio(fallback, row, column);
    }
  }
  return NAN;
}

namespace internal {

// The rule of Beats on two figures and their standard errors (in ticks):
// `fast` is faster than `slow` by more than kErrorsApart of each error. A NaN
// or infinite error never counts as beaten.
inline bool FasterBeyondErrors(double fast, double fast_error, double slow,
                               double slow_error) {
  return slow - fast >
         VariantComparison::kErrorsApart * (slow_error + fast_error);
}

}  // namespace internal

inline bool VariantComparison::Beats(size_t fast, size_t slow,
                                     size_t column) const {
  const CountedResult* f = Record(fast, column);
  const CountedResult* s = Record(slow, column);
  if (f == nullptr || s == nullptr || fast == slow) return false;
  const double f_ticks = f->ticks.ticks_per_call;
  const double s_ticks = s->ticks.ticks_per_call;
  return internal::FasterBeyondErrors(f_ticks, f_ticks * f->ticks.worst_rel_mad,
                                      s_ticks,
                                      s_ticks * s->ticks.worst_rel_mad);
}

inline bool VariantComparison::Complete(size_t column) const {
  return Unmeasured(column).empty();
}

inline std::vector<size_t> VariantComparison::Unmeasured(size_t column) const {
  std::vector<size_t> rows;
  for (size_t row = 0; row < variants.size(); ++row) {
    if (Record(row, column) == nullptr) rows.push_back(row);
  }
  return rows;
}

inline size_t VariantComparison::Fastest(size_t column) const {
  size_t fastest = kNone;
  float least = 0.0f;
  for (size_t row = 0; row < variants.size(); ++row) {
    const CountedResult* r = Record(row, column);
    if (r != nullptr && (fastest == kNone || r->ticks.ticks_per_call < least)) {
      fastest = row;
      least = r->ticks.ticks_per_call;
    }
  }
  return fastest;
}

inline std::vector<size_t> VariantComparison::FastestWithinError(
    size_t column) const {
  std::vector<size_t> rows;
  for (size_t row = 0; row < variants.size(); ++row) {
    if (Record(row, column) == nullptr) continue;
    bool beaten = false;
    for (size_t other = 0; other < variants.size() && !beaten; ++other) {
      beaten = Beats(other, row, column);
    }
    if (!beaten) rows.push_back(row);
  }
  return rows;
}

inline size_t VariantComparison::FasterThanDispatched(size_t column) const {
  const size_t own = DispatchedRow();
  if (own == kNone) return kNone;
  size_t faster = kNone;
  for (size_t row = 0; row < variants.size(); ++row) {
    if (!Beats(row, own, column)) continue;
    if (faster == kNone || Record(row, column)->ticks.ticks_per_call <
                               Record(faster, column)->ticks.ticks_per_call) {
      faster = row;
    }
  }
  return faster;
}

inline DispatchVerdict VariantComparison::Verdict(size_t column) const {
  const size_t own = DispatchedRow();
  if (own == kNone || Record(own, column) == nullptr) {
    return DispatchVerdict::kNotMeasured;
  }
  if (FasterThanDispatched(column) != kNone) return DispatchVerdict::kBeaten;
  return Complete(column) ? DispatchVerdict::kFastest
                          : DispatchVerdict::kUnknown;
}

inline bool VariantComparison::VariantsAlike() const {
  if (variants.size() < 2) return false;
  bool compared = false;
  for (size_t column = 0; column < inputs.size(); ++column) {
    std::vector<const CountedResult*> records;
    bool counted = true;
    for (size_t row = 0; row < variants.size(); ++row) {
      const CountedResult* r = Record(row, column);
      if (r == nullptr) continue;
      records.push_back(r);
      counted &= r->counts.IsValid(kCallInstructions);
    }
    if (records.size() < 2) continue;
    compared = true;
    for (const CountedResult* r : records) {
      const bool same =
          counted
              ? fabsf(r->counts.per_call[kCallInstructions] -
                      records[0]->counts.per_call[kCallInstructions]) <= 0.5f
              : r->ticks.ticks_per_call == records[0]->ticks.ticks_per_call;
      if (!same) return false;
    }
  }
  return compared;
}

}  // namespace zem

#include "zem/variant_comparison_text.h"

#endif  // ZEM_VARIANT_COMPARISON_H_
