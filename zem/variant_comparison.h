#ifndef ZEM_VARIANT_COMPARISON_H_
#define ZEM_VARIANT_COMPARISON_H_

// Every variant of a dispatch table measured side by side on this processor:
// per variant and input, the ticks of one call and, where the kernel's
// counters open, its instructions; the variant dispatch picks; and, per
// input, the fastest. The result prints as a table and as JSON.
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
// restores the target configuration also while an exception (an allocation
// that failed) passes, and the
// result holds standard containers, which the shared object's interface never
// takes. Prints nothing unless asked.

#include <locale.h>
#include <math.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "zem/dispatch.h"
#include "zem/nanobenchmark.h"
#include "zem/target_detect.h"
#include "zem/tick_timer.h"

namespace zem {

// One variant: a row of the comparison.
struct VariantFigures {
  int64_t target = 0;
  // MeasureShortCounts' records, ascending by input: one per input it
  // measured, which is every input of the comparison unless it failed (the
  // reason went to the warn handler).
  std::vector<CountedResult> results;

  bool Measured() const { return !results.empty(); }
};

// What MeasureVariants found. Rows are variants, columns inputs.
struct VariantComparison {
  static constexpr size_t kNone = ~size_t{0};
  // How many standard errors apart FasterThanDispatched asks two figures to
  // be.
  static constexpr double kErrorsApart = 3.0;

  // The distinct inputs, ascending.
  std::vector<size_t> inputs;
  // The variants measured, best target first.
  std::vector<VariantFigures> variants;
  // The target whose variant the table calls, before the call and after it
  // (Table::Target()).
  int64_t dispatched = 0;
  // platform::InvariantTicksPerSecond(), to turn ticks into seconds; 0 when
  // unknown.
  double ticks_per_second = 0.0;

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
  // The row with the fewest ticks per call at `column` (of equal ones the
  // better target), or kNone when no variant was measured.
  size_t Fastest(size_t column) const;
  // The fastest of the variants that beat the dispatched one at `column` by
  // more than both figures' errors: a figure lies within three of its
  // standard errors (worst_rel_mad) of the truth, so ticks D - V > 3 (D * D's
  // worst_rel_mad + V * V's worst_rel_mad). kNone when none does, or when the
  // dispatched variant has no record there.
  size_t FasterThanDispatched(size_t column) const;

  // The table: a row per variant (the dispatched one marked with "*"), its
  // largest relative error, and per input the ticks per call, the
  // instructions per call in brackets where counted, and the speed against
  // the fallback ("2.50x": the fallback takes 2.5 times as long). Then the
  // line "fastest: ..." and the line "dispatched: NAME, ..." that names every
  // input where FasterThanDispatched finds a variant ("not the fastest at
  // 16 (AdvSimd 1.25x as fast), ...").
  std::string Text() const;
  // The same as one JSON object: "inputs", "dispatched" (a target name),
  // "ticks_per_second", "variants" (each: "target", "dispatched",
  // "measured", and per input "ticks_per_call", "worst_rel_mad",
  // "instructions_per_call", "vs_fallback", null where absent), "fastest"
  // (per input a target name or null) and "not_fastest" (each: "input",
  // "faster", "ratio": the dispatched variant's ticks over the faster one's).
  std::string Json() const;
  // Writes Text() to `out`.
  void Print(FILE* out = stdout) const { fputs(Text().c_str(), out); }
};

// Measures every variant of `Table` that dispatch may pick here (those of
// the targets SupportedTargets() holds, and the fallback), best first, each
// with one MeasureShortCounts call of `func` over `inputs`: the cost of
// measuring each variant alone. `func` must reach the variants through the
// table (Table::Call, as dispatch reaches them): during each measurement the
// supported set is capped at that variant's target, as in
// ForEachSupportedVariant, so every table dispatches as on a processor whose
// best target it is. Afterwards the disabled set and the test override are
// as before. An exception from `func` ends that variant's measurement
// (MeasureShortCounts warns and gives it no records); the others go on.
// Reconfigures the whole process while it runs: a thread that dispatches
// meanwhile runs whichever variant is being measured (correct, as every one
// runs here, and competing for the processor), and a reconfiguration by
// another thread meanwhile is undone at the end; so call it while no other
// thread reconfigures. Warns only through MeasureShortCounts (a failed
// measurement; once per process where no counter opens).
template <typename Table>
VariantComparison MeasureVariants(BenchFunc func, const uint8_t* arg,
                                  const size_t* inputs, size_t num_inputs,
                                  const Params& params) {
  VariantComparison comparison;
  comparison.dispatched = Table::Target();
  if (num_inputs == 0) return comparison;
  comparison.inputs.assign(inputs, inputs + num_inputs);
  std::sort(comparison.inputs.begin(), comparison.inputs.end());
  comparison.inputs.erase(
      std::unique(comparison.inputs.begin(), comparison.inputs.end()),
      comparison.inputs.end());
  std::vector<CountedResult> records(num_inputs);
  ForEachSupportedVariant<Table>([&](int64_t target) {
    VariantFigures row;
    row.target = target;
    const size_t measured = MeasureShortCounts(func, arg, inputs, num_inputs,
                                               records.data(), params);
    row.results.assign(records.begin(), records.begin() + measured);
    comparison.variants.push_back(std::move(row));
  });
  comparison.ticks_per_second = platform::InvariantTicksPerSecond();
  return comparison;
}

// ---------------------------------------------------------------------------
// How the result is read and written.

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

// A figure with at least four significant digits and one decimal.
inline void AppendFigure(std::string* text, double value) {
  const int decimals = value >= 100.0 ? 1 : value >= 10.0 ? 2 : 3;
  AppendFormat(text, "%.*f", decimals, value);
}

// A JSON number (null when not finite), with a '.' whatever the locale.
inline void AppendJsonNumber(std::string* text, double value) {
  if (!isfinite(value)) {
    text->append("null");
    return;
  }
  const size_t start = text->size();
  AppendFormat(text, "%.9g", value);
  const char* point = localeconv()->decimal_point;
  if (point != nullptr && point[0] != '\0' && point[0] != '.') {
    std::replace(text->begin() + static_cast<ptrdiff_t>(start), text->end(),
                 point[0], '.');
  }
}

}  // namespace internal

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

inline size_t VariantComparison::FasterThanDispatched(size_t column) const {
  const size_t own = DispatchedRow();
  const CountedResult* d = own == kNone ? nullptr : Record(own, column);
  if (d == nullptr) return kNone;
  const double d_ticks = d->ticks.ticks_per_call;
  size_t faster = kNone;
  double least = 0.0;
  for (size_t row = 0; row < variants.size(); ++row) {
    const CountedResult* v = row == own ? nullptr : Record(row, column);
    if (v == nullptr) continue;
    const double v_ticks = v->ticks.ticks_per_call;
    const double error = kErrorsApart * (d_ticks * d->ticks.worst_rel_mad +
                                         v_ticks * v->ticks.worst_rel_mad);
    // Written so that a NaN or infinite error never counts as beaten.
    if (!(d_ticks - v_ticks > error)) continue;
    if (faster == kNone || v_ticks < least) {
      faster = row;
      least = v_ticks;
    }
  }
  return faster;
}

inline std::string VariantComparison::Text() const {
  using internal::AppendFigure;
  using internal::AppendFormat;
  bool counted = false;
  for (const VariantFigures& v : variants) {
    for (const CountedResult& r : v.results) {
      counted |= r.counts.IsValid(kCallInstructions);
    }
  }

  // The cells, row by row: variant, error, one per input.
  std::vector<std::vector<std::string>> cells(1);
  cells[0] = {"variant", "error"};
  for (size_t input : inputs) {
    cells[0].emplace_back();
    AppendFormat(&cells[0].back(), "%zu", input);
  }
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
      AppendFormat(&line[1], "%.2f%%", 100.0 * error);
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
      if (isfinite(speed)) AppendFormat(&cell, " %.2fx", speed);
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

  // Fastest: each variant with its inputs, in the order they first appear.
  std::vector<size_t> order, fastest(inputs.size());
  for (size_t column = 0; column < inputs.size(); ++column) {
    fastest[column] = Fastest(column);
    if (fastest[column] != kNone &&
        std::find(order.begin(), order.end(), fastest[column]) == order.end()) {
      order.push_back(fastest[column]);
    }
  }
  text += "fastest:";
  if (order.empty()) text += " none measured";
  for (size_t i = 0; i < order.size(); ++i) {
    AppendFormat(&text, "%s %s at", i == 0 ? "" : ";",
                 NameOfTarget(variants[order[i]].target));
    const char* separator = " ";
    for (size_t column = 0; column < inputs.size(); ++column) {
      if (fastest[column] != order[i]) continue;
      AppendFormat(&text, "%s%zu", separator, inputs[column]);
      separator = ", ";
    }
  }

  AppendFormat(&text, "\ndispatched: %s", NameOfTarget(dispatched));
  const size_t own = DispatchedRow();
  if (own == kNone || !variants[own].Measured()) {
    text += ", not measured\n";
    return text;
  }
  bool beaten = false;
  for (size_t column = 0; column < inputs.size(); ++column) {
    const size_t faster = FasterThanDispatched(column);
    if (faster == kNone) continue;
    const double ratio = Ratio(own, faster, column);
    AppendFormat(&text, "%s%zu (%s ", beaten ? ", " : ", not the fastest at ",
                 inputs[column], NameOfTarget(variants[faster].target));
    if (isfinite(ratio)) {
      AppendFormat(&text, "%.2fx as fast)", ratio);
    } else {
      text += "faster)";
    }
    beaten = true;
  }
  if (!beaten) text += ", the fastest at every input within the error";
  text += "\n";
  return text;
}

inline std::string VariantComparison::Json() const {
  using internal::AppendFormat;
  using internal::AppendJsonNumber;
  std::string json = "{\n  \"inputs\": [";
  for (size_t column = 0; column < inputs.size(); ++column) {
    AppendFormat(&json, "%s%zu", column == 0 ? "" : ", ", inputs[column]);
  }
  AppendFormat(&json, "],\n  \"dispatched\": \"%s\",\n  \"ticks_per_second\": ",
               NameOfTarget(dispatched));
  AppendJsonNumber(&json, ticks_per_second > 0.0 ? ticks_per_second : NAN);
  json += ",\n  \"variants\": [";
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
  json += "\n  ],\n  \"fastest\": [";
  for (size_t column = 0; column < inputs.size(); ++column) {
    const size_t fastest = Fastest(column);
    if (column != 0) json += ", ";
    if (fastest == kNone) {
      json += "null";
    } else {
      AppendFormat(&json, "\"%s\"", NameOfTarget(variants[fastest].target));
    }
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

#endif  // ZEM_VARIANT_COMPARISON_H_
