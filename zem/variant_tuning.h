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
//   const zem::TuningResult r = zem::Tune<DotI8Table>(
//       &CallDot, nullptr, sizes, weights, 3, zem::Params());
//   r.Print();  // what was measured, what was chosen, and why (or r.Json())
//
// Header-only, as MeasureVariants is. Prints nothing unless asked.

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "zem/dispatch.h"
#include "zem/error_report.h"
#include "zem/nanobenchmark.h"
#include "zem/target_detect.h"
#include "zem/tuned_dispatch.h"
#include "zem/variant_comparison.h"

namespace zem {

// What Tune measured and did.
struct TuningResult {
  enum Outcome {
    kChosen,   // a variant beat dispatch's own beyond the errors: it runs now
    kKept,     // none did: the table is left as it was
    kFailed,   // a figure is missing: the table is left as it was
    kRefused,  // bad weights or no input: nothing measured, nothing changed
  };

  // MeasureVariants' figures, measured with the table untuned: `dispatched`
  // is the variant dispatch picks by its targets.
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

  // The comparison's table, the weighted figures per variant, and the line
  // "tuned: ..." with the outcome and the reason.
  std::string Text() const;
  // One JSON object: "comparison" (VariantComparison::Json()), "weights",
  // "weighted" (per variant: "target", "ticks_per_call", "error"), "outcome"
  // ("chosen", "kept", "failed" or "refused"), "chosen" and "previous" (a
  // target name or null), "reason".
  std::string Json() const;
  void Print(FILE* out = stdout) const { fputs(Text().c_str(), out); }
};

namespace internal {

// The choice among figures that are all there: the variant with the least
// weighted ticks of those that beat dispatch's own by more than both weighted
// errors, kErrorsApart of each (of equal ones the better target); kKept when
// none does; kFailed when a variant dispatch may pick lacks a figure.
struct TuningDecision {
  size_t row;  // VariantComparison::kNone unless kChosen
  TuningResult::Outcome outcome;
};
inline TuningDecision DecideChoice(const VariantComparison& comparison,
                                   const std::vector<double>& ticks,
                                   const std::vector<double>& errors) {
  const size_t none = VariantComparison::kNone;
  const size_t own = comparison.DispatchedRow();
  if (own == none) return {none, TuningResult::kFailed};
  for (double t : ticks) {
    if (!isfinite(t)) return {none, TuningResult::kFailed};
  }
  size_t best = none;
  for (size_t row = 0; row < ticks.size(); ++row) {
    const double margin =
        VariantComparison::kErrorsApart * (errors[own] + errors[row]);
    // Written so that a NaN margin never counts as beaten.
    if (row == own || !(ticks[own] - ticks[row] > margin)) continue;
    if (best == none || ticks[row] < ticks[best]) best = row;
  }
  return best == none ? TuningDecision{none, TuningResult::kKept}
                      : TuningDecision{best, TuningResult::kChosen};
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

// The first input where a variant lacks a figure, as "NAME at INPUT".
inline std::string MissingFigure(const TuningResult& r) {
  const VariantComparison& c = r.comparison;
  for (size_t row = 0; row < c.variants.size(); ++row) {
    for (size_t column = 0; column < c.inputs.size(); ++column) {
      if (r.weights[column] > 0.0 && c.Record(row, column) == nullptr) {
        std::string where;
        AppendFormat(&where, "%s at %zu", NameOfTarget(c.variants[row].target),
                     c.inputs[column]);
        return where;
      }
    }
  }
  return NameOfTarget(c.dispatched);
}

}  // namespace internal

// Measures Table's variants over `inputs` as MeasureVariants does (the same
// `func`, `arg` and `params`; the table untuned meanwhile), each input
// weighted by `weights[i]` (how often it occurs; null: all alike), and, where
// one variant beats the one dispatch picks by its targets beyond both
// figures' errors (internal::DecideChoice, over the weighted means), makes
// Table::Call run it from then on (ChooseVariant). Otherwise the table is
// left as it was, an earlier choice included. Weights must be finite, none
// negative, one positive; else, or without inputs, nothing is measured and
// the warn handler says so. Reconfigures the process while it measures, as
// MeasureVariants does.
template <typename Table>
TuningResult Tune(BenchFunc func, const uint8_t* arg, const size_t* inputs,
                  const double* weights, size_t num_inputs,
                  const Params& params) {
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
  {
    const internal::SuspendedChoice<Table> untuned;
    r.comparison =
        MeasureVariants<Table>(func, arg, inputs, num_inputs, params);
  }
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
  const internal::TuningDecision decision =
      internal::DecideChoice(c, r.weighted_ticks, r.weighted_errors);
  r.outcome = decision.outcome;
  const char* own = NameOfTarget(c.dispatched);
  if (decision.outcome == TuningResult::kChosen) {
    r.chosen = c.variants[decision.row].target;
    internal::AppendFormat(
        &r.reason,
        "%s is %.2fx as fast as %s (dispatch's own choice), beyond both "
        "figures' errors",
        NameOfTarget(r.chosen),
        r.weighted_ticks[c.DispatchedRow()] / r.weighted_ticks[decision.row],
        own);
    if (!ChooseVariant<Table>(r.chosen)) {
      // Disabled by another thread meanwhile: nothing changed.
      r.outcome = TuningResult::kFailed;
      r.chosen = 0;
      r.reason += ", but it may no longer be chosen";
    }
  } else if (decision.outcome == TuningResult::kKept) {
    internal::AppendFormat(&r.reason,
                           "no variant beats %s (dispatch's own choice) "
                           "beyond both figures' errors",
                           own);
  } else {
    r.reason = "no figure for " + internal::MissingFigure(r);
  }
  return r;
}

// ---------------------------------------------------------------------------
// How the result is written.

namespace internal {

inline const char* OutcomeName(TuningResult::Outcome outcome) {
  switch (outcome) {
    case TuningResult::kChosen:
      return "chosen";
    case TuningResult::kKept:
      return "kept";
    case TuningResult::kFailed:
      return "failed";
    case TuningResult::kRefused:
      return "refused";
  }
  return "?";
}

}  // namespace internal

inline std::string TuningResult::Text() const {
  using internal::AppendFigure;
  using internal::AppendFormat;
  std::string text;
  if (outcome != kRefused) {
    text = comparison.Text();
    text += "weighted ticks per call (weights";
    for (size_t column = 0; column < comparison.inputs.size(); ++column) {
      AppendFormat(&text, "%s %zu: %g", column == 0 ? "" : ",",
                   comparison.inputs[column], weights[column]);
    }
    text += "):";
    for (size_t row = 0; row < comparison.variants.size(); ++row) {
      AppendFormat(&text, "%s %s ", row == 0 ? "" : ";",
                   NameOfTarget(comparison.variants[row].target));
      if (isfinite(weighted_ticks[row])) {
        AppendFigure(&text, weighted_ticks[row]);
        text += " +- ";
        AppendFigure(&text, weighted_errors[row]);
      } else {
        text += "-";
      }
    }
    text += "\n";
  }
  switch (outcome) {
    case kChosen:
      AppendFormat(&text, "tuned: %s chosen: %s\n", NameOfTarget(chosen),
                   reason.c_str());
      break;
    case kKept:
    case kFailed:
      AppendFormat(&text,
                   "tuned: nothing chosen: %s; the table is left as %s\n",
                   reason.c_str(),
                   previous == 0 ? "it was (dispatch by targets)"
                                 : "it was (its earlier choice)");
      break;
    case kRefused:
      AppendFormat(&text, "tuned: nothing measured: %s\n", reason.c_str());
      break;
  }
  return text;
}

inline std::string TuningResult::Json() const {
  using internal::AppendFormat;
  using internal::AppendJsonNumber;
  std::string json = "{\n\"comparison\": ";
  json += comparison.Json();
  json += ",\n\"weights\": [";
  for (size_t i = 0; i < weights.size(); ++i) {
    if (i != 0) json += ", ";
    AppendJsonNumber(&json, weights[i]);
  }
  json += "],\n\"weighted\": [";
  for (size_t row = 0; row < weighted_ticks.size(); ++row) {
    AppendFormat(&json, "%s\n  {\"target\": \"%s\", \"ticks_per_call\": ",
                 row == 0 ? "" : ",",
                 NameOfTarget(comparison.variants[row].target));
    AppendJsonNumber(&json, weighted_ticks[row]);
    json += ", \"error\": ";
    AppendJsonNumber(&json, weighted_errors[row]);
    json += "}";
  }
  const auto name = [](int64_t target) {
    return target == 0 ? std::string("null")
                       : "\"" + std::string(NameOfTarget(target)) + "\"";
  };
  // The reason holds no quote or backslash: target names and figures.
  AppendFormat(&json,
               "%s],\n\"outcome\": \"%s\",\n\"chosen\": %s,\n\"previous\": "
               "%s,\n\"reason\": \"%s\"\n}\n",
               weighted_ticks.empty() ? "" : "\n",
               internal::OutcomeName(outcome), name(chosen).c_str(),
               name(previous).c_str(), reason.c_str());
  return json;
}

}  // namespace zem

#endif  // ZEM_VARIANT_TUNING_H_
