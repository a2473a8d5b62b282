// The text that keeps tables' choices: made and read in one pass each.

#include <inttypes.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "zem/error_report.h"
#include "zem/target_detect.h"
#include "zem/tuned_dispatch.h"

namespace zem {
namespace {

constexpr char kFirstLine[] = "zem-tuning 1";
constexpr size_t kMaxLine = 256;
constexpr size_t kMaxName = 64;
// The most words a line of the text has.
constexpr size_t kMaxWords = 4;

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || strchr("_.:/+-", c) != nullptr;
}

bool IsValidName(const char* name, size_t length) {
  if (length == 0 || length > kMaxName) return false;
  for (size_t i = 0; i < length; ++i) {
    if (name[i] == '\0' || !IsNameChar(name[i])) return false;
  }
  return true;
}

// The first application table whose name is bad or repeated, or null.
const char* BadTableName(const TunableTable* tables, size_t num_tables,
                         bool* repeated) {
  for (size_t i = 0; i < num_tables; ++i) {
    const char* name = tables[i].name;
    if (name == nullptr || !IsValidName(name, strnlen(name, kMaxName + 1))) {
      *repeated = false;
      return name == nullptr ? "(null)" : name;
    }
    for (size_t j = 0; j < i; ++j) {
      if (strcmp(tables[j].name, name) == 0) {
        *repeated = true;
        return name;
      }
    }
  }
  return nullptr;
}

// At most 64 characters of `text`, each outside printable ASCII as '?', for
// a warning.
struct Shown {
  char text[kMaxName + 4];
  Shown(const char* from, size_t length) {
    const size_t n = length < kMaxName ? length : kMaxName;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(from[i]);
      text[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    strcpy(text + n, length > kMaxName ? "..." : "");
  }
};

// Whether the application's tables have good, distinct names; else a
// warning, "tuning text `what`: ...".
bool TableNamesHold(const TunableTable* tables, size_t num_tables,
                    const char* what) {
  bool repeated = false;
  const char* bad = BadTableName(tables, num_tables, &repeated);
  if (bad == nullptr) return true;
  const Shown name(bad, strlen(bad));
  if (repeated) {
    Warn(__FILE__, __LINE__, "tuning text %s: two tables are named '%s'", what,
         name.text);
  } else {
    Warn(__FILE__, __LINE__,
         "tuning text %s: table name '%s' is not 1 to 64 letters, digits or "
         "_.:/+-",
         what, name.text);
  }
  return false;
}

// Output into a buffer of `capacity` bytes that counts what did not fit.
class Output {
 public:
  Output(char* out, size_t capacity) : out_(out), capacity_(capacity) {}

  void Append(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    char piece[kMaxLine + 64];
    const int n = vsnprintf(piece, sizeof(piece), format, args);
    va_end(args);
    for (int i = 0; i < n && i < static_cast<int>(sizeof(piece)) - 1; ++i) {
      if (length_ + 1 < capacity_) out_[length_] = piece[i];
      ++length_;
    }
  }

  // NUL-terminates what fits; the text's whole length.
  size_t Finish() {
    if (capacity_ != 0) out_[length_ < capacity_ ? length_ : capacity_ - 1] = 0;
    return length_;
  }

 private:
  char* out_;
  size_t capacity_;
  size_t length_ = 0;
};

// "cores=0x...,0x... vector=N targets=0x..." of `p`.
void AppendProcessor(Output* out, const ProcessorId& p) {
  out->Append("cores=");
  if (p.num_core_kinds == 0) out->Append("none");
  for (uint32_t i = 0; i < p.num_core_kinds && i < ProcessorId::kMaxCoreKinds;
       ++i) {
    out->Append("%s0x%" PRIx64, i == 0 ? "" : ",", p.core_ids[i]);
  }
  out->Append(" vector=%" PRIu32 " targets=0x%" PRIx64, p.vector_bytes,
              static_cast<uint64_t>(p.targets));
}

// The same as a phrase for a warning.
void Describe(const ProcessorId& p, char* out, size_t capacity) {
  Output text(out, capacity);
  AppendProcessor(&text, p);
  text.Finish();
}

bool SameProcessor(const ProcessorId& a, const ProcessorId& b) {
  if (a.num_core_kinds != b.num_core_kinds ||
      a.vector_bytes != b.vector_bytes || a.targets != b.targets) {
    return false;
  }
  for (uint32_t i = 0; i < a.num_core_kinds; ++i) {
    if (a.core_ids[i] != b.core_ids[i]) return false;
  }
  return true;
}

// The target named exactly `name` that a variant may have, or 0.
int64_t TargetNamed(const char* name, size_t length) {
  for (const TargetName& t : kTargetNames) {
    if (t.target != kTargetFallbackLast && strlen(t.name) == length &&
        memcmp(t.name, name, length) == 0) {
      return t.target;
    }
  }
  return 0;
}

struct Word {
  const char* p;
  size_t n;
  bool Is(const char* s) const {
    return strlen(s) == n && memcmp(s, p, n) == 0;
  }
};

// `value` of "0x" and 1 to 16 hexadecimal digits, all of [p, p + n).
bool ParseHex(const char* p, size_t n, uint64_t* value) {
  if (n < 3 || n > 18 || p[0] != '0' || p[1] != 'x') return false;
  uint64_t v = 0;
  for (size_t i = 2; i < n; ++i) {
    const char c = p[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    v = v << 4 | static_cast<uint64_t>(digit);
  }
  *value = v;
  return true;
}

// "key=..." of `word`: the value's start and length.
bool Field(const Word& word, const char* key, Word* value) {
  const size_t k = strlen(key);
  if (word.n <= k || memcmp(word.p, key, k) != 0 || word.p[k] != '=') {
    return false;
  }
  *value = {word.p + k + 1, word.n - k - 1};
  return true;
}

// The processor of "cores=... vector=... targets=...".
bool ParseProcessor(const Word* words, ProcessorId* p) {
  Word cores, vector, targets;
  if (!Field(words[0], "cores", &cores) ||
      !Field(words[1], "vector", &vector) ||
      !Field(words[2], "targets", &targets)) {
    return false;
  }
  *p = ProcessorId{};
  if (!cores.Is("none")) {
    size_t at = 0;
    for (;;) {
      size_t end = at;
      while (end < cores.n && cores.p[end] != ',') ++end;
      uint64_t id;
      if (p->num_core_kinds == ProcessorId::kMaxCoreKinds ||
          !ParseHex(cores.p + at, end - at, &id) ||
          (p->num_core_kinds > 0 && id <= p->core_ids[p->num_core_kinds - 1])) {
        return false;
      }
      p->core_ids[p->num_core_kinds++] = id;
      if (end == cores.n) break;
      at = end + 1;
    }
  }
  if (vector.n == 0 || vector.n > 5) return false;
  uint32_t bytes = 0;
  for (size_t i = 0; i < vector.n; ++i) {
    if (vector.p[i] < '0' || vector.p[i] > '9') return false;
    bytes = bytes * 10 + static_cast<uint32_t>(vector.p[i] - '0');
  }
  p->vector_bytes = bytes;
  uint64_t bits;
  if (!ParseHex(targets.p, targets.n, &bits)) return false;
  p->targets = static_cast<int64_t>(bits);
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

size_t FormatTuningText(const ProcessorId& here, const TunableTable* tables,
                        const int64_t* choices, size_t num_tables, char* out,
                        size_t capacity) {
  if (!TableNamesHold(tables, num_tables, "not made")) {
    Output(out, capacity).Finish();
    return 0;
  }
  Output text(out, capacity);
  text.Append("%s\nprocessor ", kFirstLine);
  AppendProcessor(&text, here);
  text.Append("\n");
  for (size_t i = 0; i < num_tables; ++i) {
    if (choices[i] == 0) continue;
    text.Append("table %s %s\n", tables[i].name, NameOfTarget(choices[i]));
  }
  return text.Finish();
}

bool ParseTuningText(const char* text, size_t length, const ProcessorId& here,
                     const TunableTable* tables, size_t num_tables,
                     int64_t* choices) {
  if (!TableNamesHold(tables, num_tables, "refused")) return false;
  // The choices as read, committed to `choices` only when all hold.
  constexpr size_t kOnStack = 64;
  int64_t on_stack[kOnStack];
  int64_t* found = num_tables <= kOnStack ? on_stack
                                          : new (std::nothrow)
                                                int64_t[num_tables];
  if (found == nullptr) {
    Warn(__FILE__, __LINE__, "tuning text refused: no memory for %zu tables",
         num_tables);
    return false;
  }
  for (size_t i = 0; i < num_tables; ++i) found[i] = 0;

  enum { kFirst, kProcessor, kTables } expect = kFirst;
  size_t line_number = 0;
  bool ok = true;
  char reason[kMaxLine + 256] = "";
  size_t at = 0;
  while (ok && at < length) {
    const char* start = text + at;
    const void* newline = memchr(start, '\n', length - at);
    const size_t line_length =
        newline != nullptr
            ? static_cast<size_t>(static_cast<const char*>(newline) - start)
            : length - at;
    at += line_length + 1;
    ++line_number;
    // Blanks around the line (a carriage return too) are not part of it.
    const char* line = start;
    size_t n = line_length;
    while (n > 0 && IsBlank(line[0])) ++line, --n;
    while (n > 0 && IsBlank(line[n - 1])) --n;
    if (n == 0) continue;
    if (n > kMaxLine) {
      snprintf(reason, sizeof(reason), "line %zu: longer than %zu characters",
               line_number, kMaxLine);
      ok = false;
      break;
    }
    if (memchr(line, '\0', n) != nullptr) {
      snprintf(reason, sizeof(reason), "line %zu: holds a NUL byte",
               line_number);
      ok = false;
      break;
    }
    Word words[kMaxWords + 1];
    size_t num_words = 0;
    for (size_t i = 0; i < n && num_words <= kMaxWords;) {
      while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
      const size_t word_start = i;
      while (i < n && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > word_start)
        words[num_words++] = {line + word_start, i - word_start};
    }
    const Shown shown(line, n);
    switch (expect) {
      case kFirst:
        if (num_words != 2 || !words[0].Is("zem-tuning") || !words[1].Is("1")) {
          snprintf(reason, sizeof(reason),
                   "line %zu: not a tuning text of this library (its first "
                   "line is not '%s')",
                   line_number, kFirstLine);
          ok = false;
        }
        expect = kProcessor;
        break;
      case kProcessor: {
        ProcessorId there;
        if (num_words != 4 || !words[0].Is("processor") ||
            !ParseProcessor(words + 1, &there)) {
          snprintf(reason, sizeof(reason),
                   "line %zu: '%s' is not 'processor cores=... vector=... "
                   "targets=...'",
                   line_number, shown.text);
          ok = false;
        } else if (!SameProcessor(there, here)) {
          char was[160], is[160];
          Describe(there, was, sizeof(was));
          Describe(here, is, sizeof(is));
          snprintf(reason, sizeof(reason),
                   "made on another processor (%s; here %s)", was, is);
          ok = false;
        }
        expect = kTables;
        break;
      }
      case kTables: {
        if (num_words != 3 || !words[0].Is("table")) {
          snprintf(reason, sizeof(reason),
                   "line %zu: '%s' is not 'table NAME TARGET'", line_number,
                   shown.text);
          ok = false;
          break;
        }
        const Shown name(words[1].p, words[1].n);
        const Shown target_name(words[2].p, words[2].n);
        size_t table = 0;
        while (table < num_tables && !words[1].Is(tables[table].name)) {
          ++table;
        }
        if (table == num_tables) {
          snprintf(reason, sizeof(reason), "line %zu: no table named '%s' here",
                   line_number, name.text);
          ok = false;
          break;
        }
        if (found[table] != 0) {
          snprintf(reason, sizeof(reason), "line %zu: table '%s' named twice",
                   line_number, name.text);
          ok = false;
          break;
        }
        const int64_t target = TargetNamed(words[2].p, words[2].n);
        if (target == 0) {
          snprintf(reason, sizeof(reason),
                   "line %zu: table '%s': unknown target '%s'", line_number,
                   name.text, target_name.text);
          ok = false;
          break;
        }
        if (const char* refusal =
                ChoiceRefusal(tables[table].targets, target)) {
          snprintf(reason, sizeof(reason), "line %zu: table '%s': %s: %s",
                   line_number, name.text, target_name.text, refusal);
          ok = false;
          break;
        }
        found[table] = target;
        break;
      }
    }
  }
  if (ok && expect != kTables) {
    snprintf(reason, sizeof(reason), "%s",
             expect == kFirst ? "empty, not a tuning text of this library"
                              : "the text ends before its processor line");
    ok = false;
  }
  if (ok) {
    for (size_t i = 0; i < num_tables; ++i) choices[i] = found[i];
  } else {
    Warn(__FILE__, __LINE__, "tuning text refused: %s; nothing changed",
         reason);
  }
  if (found != on_stack) delete[] found;
  return ok;
}

}  // namespace zem
