#ifndef ZEM_VARIANT_TUNING_TEXT_H_
#define ZEM_VARIANT_TUNING_TEXT_H_

// How a TuningResult (zem/variant_tuning.h, which includes this header) is
// written: as text and as JSON.

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "zem/target_detect.h"
#include "zem/variant_comparison.h"
#include "zem/variant_tuning.h"

namespace zem {
namespace internal {

// The JSON's word for an outcome.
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
    text =
        "each variant alone at each input, in two passes of opposite order: "
        "a figure the two's mean weighted by their errors, its error widened "
        "where they differ beyond them\n";
    text += comparison.Text();
    text += "weighted ticks per call (weights";
    for (size_t column = 0; column < comparison.inputs.size(); ++column) {
      AppendFormat(&text, "%s %zu: ", column == 0 ? "" : ",",
                   comparison.inputs[column]);
      const size_t start = text.size();
      AppendFormat(&text, "%g", weights[column]);
      internal::UseDecimalPoint(&text, start);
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
  // The reason holds no quote or backslash: target names, figures, inputs.
  AppendFormat(&json,
               "%s],\n\"outcome\": \"%s\",\n\"chosen\": %s,\n\"previous\": "
               "%s,\n\"reason\": \"%s\"\n}\n",
               weighted_ticks.empty() ? "" : "\n",
               internal::OutcomeName(outcome), name(chosen).c_str(),
               name(previous).c_str(), reason.c_str());
  return json;
}

}  // namespace zem

#endif  // ZEM_VARIANT_TUNING_TEXT_H_
