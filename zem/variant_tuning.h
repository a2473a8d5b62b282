#ifndef ZEM_VARIANT_TUNING_H_
#define ZEM_VARIANT_TUNING_H_

// Tuning: a dispatch table's variants measured over the inputs the
// application names, and the table made to run the fastest where the figures
// show that it beats the variant dispatch picks by its targets.
//
//   size_t CallDot(const void*, size_t n) {  // one call of size n
//     return static_cast<uint32_t>(DotI8Table::Call(a, b, n));
//   }
//   const size_t sizes[] = {16, 256, 4096};
//   const double weights[] = {8, 2, 1};  // how often each size occurs
//   const zem::TuningResult r =
//       zem::Tune<DotI8Table>(&CallDot, nullptr, sizes, weights, 3);
//   r.Print();  // what was measured, what was chosen, and why (or r.Json())
//
// Header-only, as MeasureVariants is. Prints nothing unless asked. The text
// and the JSON are written in zem/variant_tuning_text.h, which this header
// includes.

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "zem/dispatch.h"
#include "zem/error_report.h"
#include "zem/nanobenchmark.h"
#include "zem/target_detect.h"
#include "zem/tuned_dispatch.h"
#include "zem/variant_comparison.h"

namespace zem {

// The settings Tune measures with unless given others: Params() with an
// eighth of its batch_seconds (0.25 ms) and a quarter of its max_skip (250
// ticks), so that a table of 4 variants over 3 inputs tunes in about 35 ms
// (the test machine's exact clock; the process's first measurement of any
// kind adds the library's one-time calibrations, about 41 ms there). The
// figures keep MeasureShort's meaning and their errors say how well each is
// known (wider than Params() would give: each measurement samples for less
// time); Tune's two passes and its rule make up for that where variants
// differ by more than a few errors. What the shorter time gives up: a slow
// call that comes once per 0.75 ms of a variant's calls (MeasureShort's
// window, three batch_seconds) or more rarely may not show in its figure.
// For a function with such calls, pass Params() or a longer batch_seconds.
inline Params TuningParams() {
  Params params;
  params.batch_seconds = 0.00025;
  params.max_skip = 250;
  return params;
}

// What Tune measured and did.
struct TuningResult {
  enum Outcome {
    kChosen,   // a variant beat dispatch's own beyond the errors: it runs now
    kKept,     // none did: the table is left as it was
    kFailed,   // the figures cannot decide (a figure missing, every variant
               // measured alike, the configuration changed meanwhile): the
               // table is left as it was
    kRefused,  // bad weights or no input: nothing measured, nothing changed
  };

  // The variants' figures, measured with the table untuned in two passes
  // (see Tune): per variant and input one figure of the two
  // (internal::MergeFigures). `dispatched` is the variant dispatch picks by
  // its targets.
  VariantComparison comparison;
  // Per input of `comparison` (repeated inputs' weights added up).
  std::vector<double> weights;
  // Per variant of `comparison`: the weighted mean of its ticks per call
  // over the inputs of positive weight, and that of its figures' errors
  // (ticks x worst_rel_mad); NaN where a figure is missing.
  std::vector<double> weighted_ticks;
  std::vector<double> weighted_errors;
  Outcome outcome = kRefused;
  // The variant chosen (kChosen), else 0; the table's choice before the call
  // (0: none).
  int64_t chosen = 0;
  int64_t previous = 0;
  // Why, in a sentence (see Text()).
  std::string reason;

  // A line on the two passes, the comparison's table, the weighted figures
  // per variant, and the line "tuned: ..." with the outcome and the reason.
  std::string Text() const;
  // One JSON object: "comparison" (VariantComparison::Json()), "weights",
  // "weighted" (per variant: "target", "ticks_per_call", "error"), "outcome"
  // ("chosen", "kept", "failed" or "refused"), "chosen" and "previous" (a
  // target name or null), "reason".
  std::string Json() const;
  void Print(FILE* out = stdout) const { fputs(Text().c_str(), out); }
};

namespace internal {

// Measurements of one variant at one input that Tune makes at most: a clock
// that follows a busy host can leave one short measurement "not resolved"
// (each failure warns), or resolved with an error of a large part of the
// figure. A figure whose error is more than kPreciseEnough of it is measured
// again, and the most precise kept: every figure is honest, a wide one only
// widens the weighted error of its variant (3% at one of three inputs makes
// a difference of some 10% hard to tell).
constexpr int kMeasureAttempts = 3;
constexpr double kPreciseEnough = 0.03;

// One pass of Tune: per distinct input of `inputs`, ascending, every variant
// dispatch may pick, best target first, each measured alone at that input
// by `measure` (MeasureShortCounts, or a test's stand-in; a call of its own,
// so that each record's worst_rel_mad is its own error; up to
// kMeasureAttempts calls, the most precise kept) with the supported set
// capped at its target, as in ForEachSupportedVariant; `reversed`: the same
// in the opposite order, the last input's fallback first. A variant whose
// measurement failed every time, or whose dispatch went elsewhere
// meanwhile, has no record at that input.
template <typename Table>
VariantComparison MeasurePass(CountedMeasure measure, BenchFunc func,
                              const uint8_t* arg,
                              const std::vector<size_t>& inputs,
                              const Params& params, bool reversed) {
  VariantComparison c;
  c.dispatched = Table::Target();
  c.emulated = UserModeEmulation();
  c.inputs = inputs;
  for (int64_t left = DispatchableTargets<Table>(); left != 0;
       left &= left - 1) {
    c.variants.push_back({left & -left, {}});
  }
  for (size_t k = 0; k < inputs.size(); ++k) {
    const size_t input = inputs[reversed ? inputs.size() - 1 - k : k];
    ForEachVariantInOrder<Table>(reversed, [&](int64_t target) {
      CountedResult record, attempt;
      bool measured = false;
      for (int i = 0; i < kMeasureAttempts; ++i) {
        if (measure(func, arg, &input, 1, &attempt, params) != 1) {
          continue;
        }
        if (!measured ||
            attempt.ticks.worst_rel_mad < record.ticks.worst_rel_mad) {
          record = attempt;
        }
        measured = true;
        if (record.ticks.worst_rel_mad <= kPreciseEnough) break;
      }
      if (!measured || Table::Target() != target) return;
      for (VariantFigures& v : c.variants) {
        if (v.target == target) v.results.push_back(record);
      }
    });
  }
  for (VariantFigures& v : c.variants) {
    if (reversed) std::reverse(v.results.begin(), v.results.end());
  }
  c.ticks_per_second = platform::InvariantTicksPerSecond();
  return c;
}

// One figure from two of the same variant and input, `a` and `b` ticks
// with standard errors `ea` and `eb`: their mean weighted by the inverse
// of each error's square (a figure far less certain than the other counts
// for little; the plain mean where an error is 0), and as its error that
// mean's standard error together with whatever the two figures' difference
// exceeds their errors by (the square of the difference less the squares of
// both errors, a quarter of it added to the mean's squared error): a change
// of the machine's speed between the two, which neither error can show.
// Alike figures with like errors: the mean, and an error of 1 / sqrt(2) of
// either's; figures apart by far more than their errors: about half their
// difference.
struct MergedFigure {
  double ticks, error;
};
inline MergedFigure MergeFigures(double a, double ea, double b, double eb) {
  MergedFigure m;
  if (ea > 0.0 && eb > 0.0) {
    const double wa = 1.0 / (ea * ea), wb = 1.0 / (eb * eb);
    m.ticks = (wa * a + wb * b) / (wa + wb);
    m.error = 1.0 / (wa + wb);
  } else {
    m.ticks = 0.5 * (a + b);
    m.error = 0.25 * (ea * ea + eb * eb);
  }
  const double excess = (a - b) * (a - b) - ea * ea - eb * eb;
  m.error = sqrt(m.error + (excess > 0.0 ? 0.25 * excess : 0.0));
  return m;
}

// The figures of Tune's two passes in one comparison: per variant and input
// where both passes have a record, MergeFigures of the two; counts the mean
// of the two, valid where both are. False, with `*merged` untouched, where
// the passes differ in their variants, inputs or dispatched target (the
// configuration changed between them).
inline bool MergePasses(const VariantComparison& first,
                        const VariantComparison& second,
                        VariantComparison* merged) {
  if (first.variants.size() != second.variants.size() ||
      first.inputs != second.inputs || first.dispatched != second.dispatched) {
    return false;
  }
  VariantComparison m = first;
  for (size_t row = 0; row < m.variants.size(); ++row) {
    if (first.variants[row].target != second.variants[row].target) {
      return false;
    }
    std::vector<CountedResult>& results = m.variants[row].results;
    results.clear();
    for (size_t column = 0; column < m.inputs.size(); ++column) {
      const CountedResult* a = first.Record(row, column);
      const CountedResult* b = second.Record(row, column);
      if (a == nullptr || b == nullptr) continue;
      const double ta = a->ticks.ticks_per_call;
      const double tb = b->ticks.ticks_per_call;
      const MergedFigure figure = MergeFigures(ta, ta * a->ticks.worst_rel_mad,
                                               tb, tb * b->ticks.worst_rel_mad);
      CountedResult r;
      r.ticks.input_value = m.inputs[column];
      r.ticks.ticks_per_call = static_cast<float>(figure.ticks);
      r.ticks.worst_rel_mad =
          figure.ticks > 0.0 ? static_cast<float>(figure.error / figure.ticks)
                             : NAN;
      r.counts.valid_bits = a->counts.valid_bits & b->counts.valid_bits;
      for (uint32_t e = 0; e < kNumCallEvents; ++e) {
        if (!r.counts.IsValid(static_cast<CallEvent>(e))) continue;
        r.counts.per_call[e] =
            0.5f * (a->counts.per_call[e] + b->counts.per_call[e]);
        r.counts.scale[e] = std::max(a->counts.scale[e], b->counts.scale[e]);
      }
      results.push_back(r);
    }
  }
  *merged = std::move(m);
  return true;
}

// Weighted means of each variant's ticks and errors over `weights`.
inline void WeighFigures(TuningResult* r) {
  const VariantComparison& c = r->comparison;
  double total = 0.0;
  for (double w : r->weights) total += w;
  for (size_t row = 0; row < c.variants.size(); ++row) {
    double ticks = 0.0, error = 0.0;
    for (size_t column = 0; column < c.inputs.size(); ++column) {
      if (!(r->weights[column] > 0.0)) continue;
      const CountedResult* record = c.Record(row, column);
      if (record == nullptr) {
        ticks = error = NAN;
        break;
      }
      ticks += r->weights[column] * record->ticks.ticks_per_call;
      error += r->weights[column] * record->ticks.ticks_per_call *
               record->ticks.worst_rel_mad;
    }
    r->weighted_ticks.push_back(ticks / total);
    r->weighted_errors.push_back(error / total);
  }
}

// What DecideChoice decided, and why (TuningResult::reason).
struct TuningDecision {
  size_t row;  // VariantComparison::kNone unless kChosen
  TuningResult::Outcome outcome;
  std::string reason;
};

// The inputs of positive weight where variant `fast` beats variant `slow`
// (VariantComparison::Beats), as "NAME at 16, 256"; empty where none.
inline std::string BeatenAt(const TuningResult& r, size_t fast, size_t slow) {
  std::vector<size_t> inputs;
  for (size_t column = 0; column < r.comparison.inputs.size(); ++column) {
    if (r.weights[column] > 0.0 && r.comparison.Beats(fast, slow, column)) {
      inputs.push_back(r.comparison.inputs[column]);
    }
  }
  if (inputs.empty()) return "";
  return std::string(NameOfTarget(r.comparison.variants[fast].target)) +
         " at " + JoinInputs(inputs);
}

// The choice: none over a partial set (every variant dispatch may pick needs
// a figure at every input of positive weight, VariantComparison::Complete),
// nor where every variant measured alike (VariantsAlike: `func` does not
// call the table). Otherwise the variant with the least weighted ticks of
// those that beat dispatch's own variant by more than both weighted errors,
// kErrorsApart of each (FasterBeyondErrors, the rule of Beats; of equal ones
// the better target); kKept when none does, so that figures tied within
// their errors keep dispatch's own. The weighted figures decide, not the
// inputs one by one: a variant faster at one input and slower over the
// weighted inputs is not chosen, and one faster over the weighted inputs is,
// though slower at some input; the reason names such inputs ("input by
// input, ...").
// With one input of weight 1 this is FasterThanDispatched's rule.
inline TuningDecision DecideChoice(const TuningResult& r) {
  const VariantComparison& c = r.comparison;
  const size_t none = VariantComparison::kNone;
  const size_t own = c.DispatchedRow();
  TuningDecision d = {none, TuningResult::kFailed, ""};
  if (own == none) {
    AppendFormat(&d.reason, "no figure for %s (dispatch's own choice)",
                 NameOfTarget(c.dispatched));
    return d;
  }
  for (size_t column = 0; column < c.inputs.size(); ++column) {
    if (!(r.weights[column] > 0.0) || c.Complete(column)) continue;
    AppendFormat(&d.reason, "no figure for %s at %zu",
                 NameOfTarget(c.variants[c.Unmeasured(column)[0]].target),
                 c.inputs[column]);
    return d;
  }
  if (c.VariantsAlike()) {
    d.reason =
        "every variant measured the same (does func call them through the "
        "table, Table::Call?)";
    return d;
  }
  const std::vector<double>& ticks = r.weighted_ticks;
  const std::vector<double>& errors = r.weighted_errors;
  for (size_t row = 0; row < ticks.size(); ++row) {
    if (row == own ||
        !FasterBeyondErrors(ticks[row], errors[row], ticks[own], errors[own])) {
      continue;
    }
    if (d.row == none || ticks[row] < ticks[d.row]) d.row = row;
  }
  const char* own_name = NameOfTarget(c.dispatched);
  std::string though;
  if (d.row != none) {
    d.outcome = TuningResult::kChosen;
    AppendFormat(&d.reason, "%s is ", NameOfTarget(c.variants[d.row].target));
    AppendFixed(&d.reason, 2, ticks[own] / ticks[d.row]);
    AppendFormat(&d.reason,
                 "x as fast as %s (dispatch's own choice), beyond both "
                 "figures' errors",
                 own_name);
    though = BeatenAt(r, own, d.row);
  } else {
    d.outcome = TuningResult::kKept;
    AppendFormat(&d.reason,
                 "no variant beats %s (dispatch's own choice) beyond both "
                 "figures' errors",
                 own_name);
    for (size_t row = 0; row < c.variants.size(); ++row) {
      const std::string at = row == own ? "" : BeatenAt(r, row, own);
      if (!at.empty()) though += (though.empty() ? "" : "; ") + at;
    }
  }
  if (!though.empty()) {
    d.reason +=
        " in the weighted time (input by input, faster beyond the "
        "errors: " +
        though + ")";
  }
  return d;
}

}  // namespace internal

// Measures Table's variants at `inputs` through `func` (with `arg`), as
// MeasureVariants does, with the table untuned meanwhile, but each variant
// at each input alone (a MeasureShortCounts call of its own, `params`), the
// variants of one input back to back, and all of it twice: a first pass,
// input by input ascending, best target first, and a second in exactly the
// opposite order. So each variant's two figures lie on either side of the
// middle of the whole measurement, and a figure is the two in one
// (internal::MergeFigures): their mean, weighted by their errors, with an
// error that grows by whatever their difference exceeds those errors by. A
// machine whose speed changed meanwhile (a busy host, a clock that follows
// it) widens the errors instead of favouring the variants measured while it
// was fast. Each input is weighted by `weights[i]` (how often it occurs;
// null: all alike). Then, where one variant beats the one dispatch picks by
// its targets beyond both figures' errors in the weighted time
// (internal::DecideChoice), Table::Call runs it from then on
// (ChooseVariant); otherwise the table is left as it was, an earlier choice
// included. Weights must be finite, none negative, one positive; else, or
// without inputs, nothing is measured and the warn handler says so.
// Reconfigures the process while it measures, as MeasureVariants does;
// measures on the core the calling thread runs on (pin it to tune for one
// kind of core).
template <typename Table>
TuningResult Tune(BenchFunc func, const uint8_t* arg, const size_t* inputs,
                  const double* weights, size_t num_inputs,
                  const Params& params = TuningParams()) {
  TuningResult r;
  r.previous = ChosenVariant<Table>();
  double total = 0.0;
  bool valid = num_inputs > 0;
  for (size_t i = 0; valid && weights != nullptr && i < num_inputs; ++i) {
    valid = isfinite(weights[i]) && weights[i] >= 0.0;
    total += weights[i];
  }
  if (!valid || (weights != nullptr && !(total > 0.0 && isfinite(total)))) {
    r.reason = num_inputs == 0 ? "no input to measure"
                               : "weights must be finite, none negative, one "
                                 "above 0";
    Warn(__FILE__, __LINE__, "Tune: %s; nothing measured, nothing changed",
         r.reason.c_str());
    r.comparison.dispatched = Table::Target();
    return r;
  }
  const std::vector<size_t> distinct =
      internal::DistinctInputs(inputs, num_inputs);
  VariantComparison first, second;
  {
    const internal::SuspendedChoice<Table> untuned;
    first = internal::MeasurePass<Table>(&MeasureShortCounts, func, arg,
                                         distinct, params, false);
    second = internal::MeasurePass<Table>(&MeasureShortCounts, func, arg,
                                          distinct, params, true);
  }
  const bool merged = internal::MergePasses(first, second, &r.comparison);
  if (!merged) r.comparison = std::move(first);
  const VariantComparison& c = r.comparison;
  r.weights.assign(c.inputs.size(), 0.0);
  for (size_t i = 0; i < num_inputs; ++i) {
    for (size_t column = 0; column < c.inputs.size(); ++column) {
      if (c.inputs[column] == inputs[i]) {
        r.weights[column] += weights == nullptr ? 1.0 : weights[i];
      }
    }
  }
  internal::WeighFigures(&r);
  internal::TuningDecision decision =
      merged ? internal::DecideChoice(r)
             : internal::TuningDecision{
                   VariantComparison::kNone, TuningResult::kFailed,
                   "the configuration changed between the two passes"};
  if (merged && c.VariantsAlike()) {
    Warn(__FILE__, __LINE__,
         "Tune: every variant measured the same; does func call them "
         "through the table (Table::Call)? Nothing changed");
  }
  r.outcome = decision.outcome;
  r.reason = decision.reason;
  if (decision.outcome == TuningResult::kChosen) {
    r.chosen = c.variants[decision.row].target;
    if (!ChooseVariant<Table>(r.chosen)) {
      // Disabled by another thread meanwhile: nothing changed.
      r.outcome = TuningResult::kFailed;
      r.chosen = 0;
      r.reason += ", but it may no longer be chosen";
    }
  }
  return r;
}

}  // namespace zem

#include "zem/variant_tuning_text.h"

#endif  // ZEM_VARIANT_TUNING_H_
