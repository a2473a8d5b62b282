#ifndef ZEM_VARIANT_COMPARISON_TEXT_H_
#define ZEM_VARIANT_COMPARISON_TEXT_H_

// How a VariantComparison (zem/variant_comparison.h, which includes this
// header) is written: as a table with its verdicts, and as JSON.

#include <locale.h>
#include <math.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zem/variant_comparison.h"

namespace zem {
namespace internal {

// printf onto the end of `text`.
inline void AppendFormat(std::string* text, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
inline void AppendFormat(std::string* text, const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length > 0) {
    const size_t start = text->size();
    text->resize(start + static_cast<size_t>(length) + 1);
    vsnprintf(&(*text)[start], static_cast<size_t>(length) + 1, format, again);
    text->resize(start + static_cast<size_t>(length));
  }
  va_end(again);
}

// Puts "." for the locale's decimal point in `text` from `start` on, where
// a number was just formatted. The point may be longer than a byte (U+066B
// in ps_AF.UTF-8): JSON would not parse, and the table's columns, whose
// widths count bytes, would not line up.
inline void UseDecimalPoint(std::string* text, size_t start) {
  const char* point = localeconv()->decimal_point;
  if (point == nullptr || *point == '\0' || strcmp(point, ".") == 0) return;
  const size_t length = strlen(point);
  for (size_t at = text->find(point, start); at != std::string::npos;
       at = text->find(point, at + 1)) {
    text->replace(at, length, ".");
  }
}

// `value` with `decimals` decimals.
inline void AppendFixed(std::string* text, int decimals, double value) {
  const size_t start = text->size();
  AppendFormat(text, "%.*f", decimals, value);
  UseDecimalPoint(text, start);
}

// A figure with at least four significant digits and one decimal.
inline void AppendFigure(std::string* text, double value) {
  AppendFixed(text, value >= 100.0 ? 1 : value >= 10.0 ? 2 : 3, value);
}

// A JSON number (null when not finite).
inline void AppendJsonNumber(std::string* text, double value) {
  if (!isfinite(value)) {
    text->append("null");
    return;
  }
  const size_t start = text->size();
  AppendFormat(text, "%.9g", value);
  UseDecimalPoint(text, start);
}

// The targets of `rows`, joined by `separator`, each within `quote`.
inline std::string RowNames(const std::vector<VariantFigures>& variants,
                            const std::vector<size_t>& rows,
                            const char* separator, const char* quote = "") {
  std::string text;
  for (size_t row : rows) {
    if (!text.empty()) text += separator;
    text += std::string(quote) + NameOfTarget(variants[row].target) + quote;
  }
  return text;
}

// "AdvSimd at 16, 64; Scalable = AdvSimd at 256": the inputs of `columns`
// by their FastestWithinError rows, in the order they first appear.
inline std::string FastestGroups(const VariantComparison& c,
                                 const std::vector<size_t>& columns) {
  std::vector<std::vector<size_t>> sets;
  std::vector<std::vector<size_t>> inputs;
  for (size_t column : columns) {
    const std::vector<size_t> rows = c.FastestWithinError(column);
    if (rows.empty()) continue;
    const auto found = std::find(sets.begin(), sets.end(), rows);
    if (found == sets.end()) {
      sets.push_back(rows);
      inputs.push_back({c.inputs[column]});
    } else {
      inputs[static_cast<size_t>(found - sets.begin())].push_back(
          c.inputs[column]);
    }
  }
  std::string text;
  for (size_t i = 0; i < sets.size(); ++i) {
    text += i == 0 ? "" : "; ";
    text +=
        RowNames(c.variants, sets[i], " = ") + " at " + JoinInputs(inputs[i]);
  }
  return text;
}

}  // namespace internal

inline std::string VariantComparison::Text() const {
  using internal::AppendFigure;
  using internal::AppendFixed;
  using internal::AppendFormat;
  using internal::JoinInputs;
  bool counted = false;
  bool measured = false;
  for (const VariantFigures& v : variants) {
    measured |= v.Measured();
    for (const CountedResult& r : v.results) {
      counted |= r.counts.IsValid(kCallInstructions);
    }
  }

  // The cells, row by row: variant, error, one per input.
  std::vector<std::vector<std::string>> cells(1);
  cells[0] = {"variant", "error"};
  for (size_t input : inputs) cells[0].push_back(std::to_string(input));
  for (size_t row = 0; row < variants.size(); ++row) {
    const VariantFigures& v = variants[row];
    std::vector<std::string> line(2);
    line[0] = std::string(v.target == dispatched ? "* " : "  ") +
              NameOfTarget(v.target);
    float error = 0.0f;
    for (const CountedResult& r : v.results) {
      error = std::max(error, r.ticks.worst_rel_mad);
    }
    if (!v.Measured() || !isfinite(error)) {
      line[1] = "-";
    } else {
      AppendFixed(&line[1], 2, 100.0 * error);
      line[1] += "%";
    }
    for (size_t column = 0; column < inputs.size(); ++column) {
      line.emplace_back();
      std::string& cell = line.back();
      const CountedResult* r = Record(row, column);
      if (r == nullptr) {
        cell = "failed";
        continue;
      }
      AppendFigure(&cell, r->ticks.ticks_per_call);
      if (r->counts.IsValid(kCallInstructions)) {
        cell += " [";
        AppendFigure(&cell, r->counts.per_call[kCallInstructions]);
        cell += "]";
      }
      const double speed = SpeedAgainstFallback(row, column);
      if (isfinite(speed)) {
        cell += " ";
        AppendFixed(&cell, 2, speed);
        cell += "x";
      }
    }
    cells.push_back(std::move(line));
  }
  std::vector<size_t> widths(cells[0].size(), 0);
  for (const std::vector<std::string>& line : cells) {
    for (size_t i = 0; i < line.size(); ++i) {
      widths[i] = std::max(widths[i], line[i].size());
    }
  }

  std::string text =
      counted ? "ticks [instructions] per call" : "ticks per call";
  text += " and speed against Fallback, by input; * dispatched\n";
  for (size_t i = 0; i < cells.size(); ++i) {
    for (size_t c = 0; c < cells[i].size(); ++c) {
      const std::string& cell = cells[i][c];
      const std::string pad(widths[c] - cell.size(), ' ');
      // The variant's name to the left, figures to the right.
      text += "| " + (c == 0 ? cell + pad : pad + cell) + " ";
    }
    text += "|\n";
    if (i == 0) {
      for (size_t width : widths) text += "|" + std::string(width + 2, '-');
      text += "|\n";
    }
  }

  // The fastest: claimed where every variant was measured; elsewhere among
  // those that were, naming those that were not.
  std::vector<size_t> complete, partial;
  for (size_t column = 0; column < inputs.size(); ++column) {
    (Complete(column) ? complete : partial).push_back(column);
  }
  if (!measured) {
    text += "fastest: none measured\n";
  } else {
    if (!complete.empty()) {
      text += "fastest: " + internal::FastestGroups(*this, complete) + "\n";
    }
    if (!partial.empty()) {
      const std::string groups = internal::FastestGroups(*this, partial);
      text += "fastest measured: " + (groups.empty() ? "none" : groups) +
              "; not measured: ";
      for (size_t row = 0, shown = 0; row < variants.size(); ++row) {
        std::vector<size_t> missing;
        for (size_t column : partial) {
          if (Record(row, column) == nullptr) missing.push_back(inputs[column]);
        }
        if (missing.empty()) continue;
        AppendFormat(&text, "%s%s (%s)", shown++ == 0 ? "" : ", ",
                     NameOfTarget(variants[row].target),
                     JoinInputs(missing).c_str());
      }
      text += "\n";
    }
  }

  AppendFormat(&text, "dispatched: %s", NameOfTarget(dispatched));
  const size_t own = DispatchedRow();
  if (own == kNone || !variants[own].Measured()) {
    text += ", not measured\n";
  } else {
    std::vector<size_t> fastest, unknown, unmeasured;
    std::string beaten;
    for (size_t column = 0; column < inputs.size(); ++column) {
      switch (Verdict(column)) {
        case DispatchVerdict::kFastest:
          fastest.push_back(inputs[column]);
          break;
        case DispatchVerdict::kUnknown:
          unknown.push_back(inputs[column]);
          break;
        case DispatchVerdict::kNotMeasured:
          unmeasured.push_back(inputs[column]);
          break;
        case DispatchVerdict::kBeaten: {
          const size_t faster = FasterThanDispatched(column);
          AppendFormat(&beaten, "%s%zu (%s ",
                       beaten.empty() ? "not the fastest at " : ", ",
                       inputs[column], NameOfTarget(variants[faster].target));
          const double ratio = Ratio(own, faster, column);
          if (isfinite(ratio)) {
            AppendFixed(&beaten, 2, ratio);
            beaten += "x as fast)";
          } else {
            beaten += "faster)";
          }
          break;
        }
      }
    }
    std::vector<std::string> parts;
    if (!beaten.empty()) parts.push_back(beaten);
    if (!unknown.empty() || !unmeasured.empty()) {
      if (!fastest.empty()) {
        parts.push_back("the fastest within the error at " +
                        JoinInputs(fastest));
      }
      if (!unknown.empty()) {
        parts.push_back("unknown at " + JoinInputs(unknown) +
                        " (not every variant measured)");
      }
      if (!unmeasured.empty()) {
        parts.push_back("not measured at " + JoinInputs(unmeasured));
      }
    }
    if (parts.empty()) {
      text += ", the fastest at every input within the error";
    }
    for (size_t i = 0; i < parts.size(); ++i) {
      text += (i == 0 ? ", " : "; ") + parts[i];
    }
    text += "\n";
  }
  if (VariantsAlike()) {
    text +=
        "every variant measured the same: does func call them through the "
        "table (Table::Call)?\n";
  }
  if (emulated) {
    text +=
        "measured under user-mode emulation, which runs every processor "
        "model at the host's pace: the figures are the emulator's\n";
  }
  return text;
}

inline std::string VariantComparison::Json() const {
  using internal::AppendFormat;
  using internal::AppendJsonNumber;
  using internal::RowNames;
  std::string json = "{\n  \"inputs\": [";
  json += internal::JoinInputs(inputs);
  AppendFormat(&json, "],\n  \"dispatched\": \"%s\",\n  \"ticks_per_second\": ",
               NameOfTarget(dispatched));
  AppendJsonNumber(&json, ticks_per_second > 0.0 ? ticks_per_second : NAN);
  AppendFormat(&json,
               ",\n  \"emulated\": %s,\n  \"variants_alike\": %s,\n  "
               "\"variants\": [",
               emulated ? "true" : "false", VariantsAlike() ? "true" : "false");
  // One figure per input, null where `figure` gives NaN.
  const auto append_array = [&](const char* key, auto figure) {
    AppendFormat(&json, ", \"%s\": [", key);
    for (size_t column = 0; column < inputs.size(); ++column) {
      if (column != 0) json += ", ";
      AppendJsonNumber(&json, figure(column));
    }
    json += "]";
  };
  for (size_t row = 0; row < variants.size(); ++row) {
    const VariantFigures& v = variants[row];
    AppendFormat(&json,
                 "%s\n    {\"target\": \"%s\", \"dispatched\": %s, "
                 "\"measured\": %s",
                 row == 0 ? "" : ",", NameOfTarget(v.target),
                 v.target == dispatched ? "true" : "false",
                 v.Measured() ? "true" : "false");
    // The record's `field`, NaN where there is none.
    const auto of = [&](auto field) {
      return [&, field](size_t column) -> double {
        const CountedResult* r = Record(row, column);
        return r == nullptr ? NAN : field(*r);
      };
    };
    append_array("ticks_per_call", of([](const CountedResult& r) -> double {
                   return r.ticks.ticks_per_call;
                 }));
    append_array("worst_rel_mad", of([](const CountedResult& r) -> double {
                   return r.ticks.worst_rel_mad;
                 }));
    append_array("instructions_per_call",
                 of([](const CountedResult& r) -> double {
                   return r.counts.IsValid(kCallInstructions)
                              ? r.counts.per_call[kCallInstructions]
                              : NAN;
                 }));
    append_array("vs_fallback", [&](size_t column) {
      return SpeedAgainstFallback(row, column);
    });
    json += "}";
  }
  // Per input, a list of target names, or null where `rows_of` says so.
  const auto append_names = [&](const char* key, auto rows_of) {
    AppendFormat(&json, "],\n  \"%s\": [", key);
    for (size_t column = 0; column < inputs.size(); ++column) {
      if (column != 0) json += ", ";
      bool known = true;
      const std::vector<size_t> rows = rows_of(column, &known);
      json += known ? "[" + RowNames(variants, rows, ", ", "\"") + "]" : "null";
    }
  };
  json += "\n  ";
  append_names("not_measured",
               [&](size_t column, bool*) { return Unmeasured(column); });
  append_names("fastest", [&](size_t column, bool* known) {
    *known = Complete(column);
    return FastestWithinError(column);
  });
  append_names("fastest_measured", [&](size_t column, bool* known) {
    const std::vector<size_t> rows = FastestWithinError(column);
    *known = !rows.empty();
    return rows;
  });
  json += "],\n  \"dispatched_fastest\": [";
  for (size_t column = 0; column < inputs.size(); ++column) {
    const DispatchVerdict verdict = Verdict(column);
    json += column == 0 ? "" : ", ";
    json += verdict == DispatchVerdict::kFastest  ? "true"
            : verdict == DispatchVerdict::kBeaten ? "false"
                                                  : "null";
  }
  json += "],\n  \"not_fastest\": [";
  const char* separator = "";
  for (size_t column = 0; column < inputs.size(); ++column) {
    const size_t faster = FasterThanDispatched(column);
    if (faster == kNone) continue;
    AppendFormat(&json, "%s\n    {\"input\": %zu, \"faster\": \"%s\", ",
                 separator, inputs[column],
                 NameOfTarget(variants[faster].target));
    json += "\"ratio\": ";
    AppendJsonNumber(&json, Ratio(DispatchedRow(), faster, column));
    json += "}";
    separator = ",";
  }
  json += *separator != '\0' ? "\n  ]\n}\n" : "]\n}\n";
  return json;
}

}  // namespace zem

#endif  // ZEM_VARIANT_COMPARISON_TEXT_H_
