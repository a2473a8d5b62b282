// zem-info: everything the library knows about the processor it runs on.
//
//   zem-info          aligned, readable text
//   zem-info --json   one JSON object, for scripts
//   zem-info --help
//
// The report is built once as a JSON value, section by section; the text form
// is printed from that same value. What the library warns about while the
// report is built is collected and shown once per distinct message, in the
// final "warnings" section.

#include <errno.h>
#include <inttypes.h>
#include <linux/perf_event.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zem/aligned_allocator.h"
#include "zem/dispatch.h"
#include "zem/dispatch_queries.h"
#include "zem/error_report.h"
#include "zem/nanobenchmark.h"
#include "zem/perf_counters.h"
#include "zem/print.h"
#include "zem/target_detect.h"
#include "zem/tick_timer.h"

namespace {

// Keys keep the order in which they are added: the order of the report.
using Json = nlohmann::ordered_json;
using zem::platform::PerfCounters;

std::string Format(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  return buf;
}

// A JSON number with `digits` significant digits: an integer when the value
// is whole (as "%.17g" prints it), so that counts read as integers.
Json Number(double value, int digits = 17) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%.*g", digits, value);
  const double rounded = strtod(buf, nullptr);
  // The range test comes first: it also rules out NaN and infinities, which
  // have no integer value (and become null in JSON).
  if (rounded > -9.0e18 && rounded < 9.0e18 &&
      rounded == static_cast<double>(static_cast<int64_t>(rounded))) {
    return static_cast<int64_t>(rounded);
  }
  return rounded;
}

// A 64-bit bit set as a hexadecimal string: JSON numbers lose precision.
Json Hex(int64_t value) {
  return Format("0x%" PRIx64, static_cast<uint64_t>(value));
}

// ---------------------------------------------------------------------------
// Warnings: while a WarningCollector lives, the library's warnings are
// collected instead of printed; each distinct message is kept once, with the
// number of times it came.

struct Warning {
  std::string where;  // file name and line of the call site
  std::string message;
  size_t count;
};
std::vector<Warning> collected_warnings;

void CollectWarning(const char* file, int line, const char* message) {
  const char* name = strrchr(file, '/');
  const std::string where = Format("%s:%d", name ? name + 1 : file, line);
  std::string text = message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  for (Warning& w : collected_warnings) {
    if (w.where == where && w.message == text) {
      ++w.count;
      return;
    }
  }
  collected_warnings.push_back({where, text, 1});
}

class WarningCollector {
 public:
  WarningCollector() : previous_(zem::SetWarnFunc(&CollectWarning)) {
    collected_warnings.clear();
  }
  ~WarningCollector() { zem::SetWarnFunc(previous_); }
  WarningCollector(const WarningCollector&) = delete;
  WarningCollector& operator=(const WarningCollector&) = delete;

  // The warnings so far, in the order they first came.
  Json Section() const {
    Json list = Json::array();
    for (const Warning& w : collected_warnings) {
      list.push_back(
          {{"count", w.count}, {"where", w.where}, {"message", w.message}});
    }
    return list;
  }

 private:
  zem::WarnHandler previous_;
};

// ---------------------------------------------------------------------------
// Targets and dispatch.

// The names of the targets in `targets`.
Json TargetNameList(int64_t targets) {
  Json names = Json::array();
  for (const zem::TargetName& t : zem::kTargetNames) {
    if ((targets & t.target) != 0) names.push_back(t.name);
  }
  return names;
}

Json TargetsSection() {
  const int64_t supported = zem::SupportedTargets();
  Json list = Json::array();
  for (const zem::TargetName& t : zem::kTargetNames) {
    if ((supported & t.target) == 0) continue;
    list.push_back({{"name", t.name}, {"value", Hex(t.target)}});
  }
  // Bit 63 names no target (it is disabled at load).
  const int64_t disabled = zem::GetDisabledTargets() & INT64_MAX;
  return {{"supported", Hex(supported)},
          {"supported_targets", list},
          {"disabled", Hex(disabled)},
          {"disabled_targets", TargetNameList(disabled)}};
}

Json DispatchSection() {
  const int64_t dispatched = zem::DispatchedTarget();
  return {{"dispatched_target", zem::NameOfTarget(dispatched)},
          {"dispatched_value", Hex(dispatched)},
          {"vector_bytes", zem::VectorBytes()},
          {"have_integer64", zem::HaveInteger64()},
          {"have_float16", zem::HaveFloat16()},
          {"have_float64", zem::HaveFloat64()}};
}

// ---------------------------------------------------------------------------
// Timer and zem::MeasureShort of reference functions of known cost.

// Reference functions of known cost: (256 << input) iterations of a chain of
// 16 dependent operations, so each step of 2 in the input is four times the
// work; a multiply or a divide waits longer for its predecessor than an add.
#define ZEM_INFO_CHAIN(Name, instruction)                             \
  size_t Name(const void*, size_t input) {                            \
    size_t x = input | 1;                                             \
    for (size_t i = 0; i < (size_t{256} << input); ++i) {             \
      asm volatile(".rept 16\n\t" instruction "\n\t.endr" : "+r"(x)); \
    }                                                                 \
    return x;                                                         \
  }
ZEM_INFO_CHAIN(AddChain, "add %0, %0, #1")
ZEM_INFO_CHAIN(MultiplyChain, "mul %0, %0, %0")
ZEM_INFO_CHAIN(DivideChain, "udiv %0, %0, %0")
#undef ZEM_INFO_CHAIN

// Shorter than one tick of most counters: four dependent adds, whatever the
// input. zem::Measure often returns no record for it; zem::MeasureShort sizes
// its work from batches of calls and gives its figure without a warning.
size_t AddFour(const void*, size_t input) {
  asm volatile(".rept 4\n\tadd %0, %0, #1\n\t.endr" : "+r"(input));
  return input;
}

Json TimerSection() {
  char cpu[100];
  const bool have_cpu = zem::platform::GetCpuString(cpu);
  return {
      {"ticks_per_second", Number(zem::platform::InvariantTicksPerSecond())},
      {"resolution_ticks", zem::platform::TimerResolution()},
      {"cpu_string", have_cpu ? cpu : "(not available)"},
      {"have_timer_stop", zem::platform::HaveTimerStop(cpu)}};
}

// The record keys of MeasureShortCounts' counts.
constexpr struct {
  zem::CallEvent event;
  const char* key;
} kCallEventKeys[] = {
    {zem::kCallInstructions, "instructions_per_call"},
    {zem::kCallBranches, "branches_per_call"},
    {zem::kCallBranchMisses, "branch_misses_per_call"},
    {zem::kCallCycles, "cycles_per_call"},
};

Json MeasureSection() {
  const double ticks_per_second = zem::platform::InvariantTicksPerSecond();
  struct Reference {
    const char* name;
    zem::BenchFunc func;
    bool chain;  // (256 << input) x 16 operations; else 4
  } const references[] = {{"AddChain", &AddChain, true},
                          {"MultiplyChain", &MultiplyChain, true},
                          {"DivideChain", &DivideChain, true},
                          {"AddFour", &AddFour, false}};
  Json records = Json::array();
  for (const Reference& ref : references) {
    // Repeats and any order are fine: one record per distinct value.
    const size_t chain_inputs[] = {4, 2, 4};
    const size_t short_inputs[] = {0};
    const size_t* inputs = ref.chain ? chain_inputs : short_inputs;
    const size_t num_inputs = ref.chain ? 3 : 1;
    zem::CountedResult results[3];
    const size_t n = zem::MeasureShortCounts(
        ref.func, nullptr, inputs, num_inputs, results, zem::Params());
    for (size_t i = 0; i < n; ++i) {
      const zem::Result& res = results[i].ticks;
      const zem::CallCounts& counts = results[i].counts;
      const size_t operations =
          ref.chain ? (size_t{256} << res.input_value) * 16 : 4;
      Json record = {{"function", ref.name},
                     {"input", res.input_value},
                     {"dependent_operations", operations},
                     {"ticks_per_call", Number(res.ticks_per_call, 9)},
                     {"ns_per_call",
                      Number(res.ticks_per_call * 1e9 / ticks_per_second, 9)},
                     {"worst_rel_mad", Number(res.worst_rel_mad, 9)}};
      // The kernel's counts of one call, where they opened; a count that
      // shared the hardware also gives its scale.
      for (const auto& event : kCallEventKeys) {
        if (!counts.IsValid(event.event)) continue;
        record[event.key] = Number(counts.per_call[event.event], 9);
        if (counts.scale[event.event] > 1.0f) {
          record[std::string(event.key) + "_scale"] =
              Number(counts.scale[event.event], 9);
        }
      }
      records.push_back(record);
    }
    if (n == 0) records.push_back({{"function", ref.name}, {"failed", true}});
  }
  return {{"entry_point", "zem::MeasureShortCounts"}, {"records", records}};
}

// ---------------------------------------------------------------------------
// Performance counters around a reference workload.

constexpr const char* kCounterNames[] = {
    "ref_cycles", "instructions", "branches",     "branch_mispredicts",
    "bus_cycles", "cache_refs",   "cache_misses", "l3_load",
    "l3_store",   "page_fault",   "migration"};

// Touches 1 MiB of fresh pages and sums them: instructions, branches and page
// faults that every counter sees.
uint64_t Workload() {
  constexpr size_t kBytes = size_t{1} << 20;
  std::vector<uint8_t> pages(kBytes);
  for (size_t i = 0; i < kBytes; i += 64) pages[i] = static_cast<uint8_t>(i);
  uint64_t sum = 0;
  for (uint8_t b : pages) sum += b;
  return sum;
}

// The kernel's answer to opening one software event (page faults) of this
// thread, user mode only: 0 when it opens, else errno. The library reports
// its refusals as warnings only; this asks the kernel directly.
int ProbePerfEvents() {
  perf_event_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.size = sizeof(attr);
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_PAGE_FAULTS;
  attr.disabled = 1;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  const long fd = syscall(__NR_perf_event_open, &attr, 0, -1, -1, 0);
  if (fd < 0) return errno;
  close(static_cast<int>(fd));
  return 0;
}

// Why no counter is open, in words, from the errno of the call that failed:
// the library's probe (the query of the paranoid file's status, which this
// program makes again) or the opening of an event. The words end with the
// error's name in parentheses.
#define ZEM_INFO_PARANOID "/proc/sys/kernel/perf_event_paranoid"

struct Reason {
  int error;
  const char* name;
  const char* words;
};

constexpr Reason kQueryReasons[] = {
    {ENOENT, "ENOENT",
     "the kernel was built without performance events (no " ZEM_INFO_PARANOID
     ")"},
    {EACCES, "EACCES",
     "this process may not even query " ZEM_INFO_PARANOID
     " (Android's policy denies apps)"},
    {EPERM, "EPERM",
     "this process may not even query " ZEM_INFO_PARANOID
     " (Android's policy denies apps)"},
};
constexpr Reason kOpenReasons[] = {
    {ENOSYS, "ENOSYS", "the kernel has no performance events"},
    {EACCES, "EACCES",
     "the kernel does not permit performance events to this process "
     "(see " ZEM_INFO_PARANOID "; Android denies them to apps)"},
    {EPERM, "EPERM",
     "the kernel does not permit performance events to this process "
     "(see " ZEM_INFO_PARANOID "; Android denies them to apps)"},
    {ENOENT, "ENOENT", "the kernel offers none of these events"},
    {ENODEV, "ENODEV", "the kernel finds no performance monitoring unit"},
    {EOPNOTSUPP, "EOPNOTSUPP", "the kernel does not support these events"},
    {EMFILE, "EMFILE", "the process has too many open files"},
};

template <size_t kCount>
std::string Reasoned(const Reason (&reasons)[kCount], const char* call,
                     int error) {
  for (const Reason& r : reasons) {
    if (r.error == error) return Format("%s (%s)", r.words, r.name);
  }
  return Format("%s failed: %s (errno %d)", call, strerror(error), error);
}

// PerfCounters::Init failed: the query of the paranoid file failed there.
std::string ProbeFailedReason() {
  struct stat status;
  if (stat(ZEM_INFO_PARANOID, &status) == 0) {
    return "the library could not query " ZEM_INFO_PARANOID
           ", this program can (no error to name)";
  }
  return Reasoned(kQueryReasons, "the query of " ZEM_INFO_PARANOID, errno);
}

// No counter opened: `error` is the kernel's answer to opening one.
std::string CountersUnavailableReason(int error) {
  if (error == 0) return "the kernel refused every counter (see the warnings)";
  return Reasoned(kOpenReasons, "perf_event_open", error);
}
#undef ZEM_INFO_PARANOID

Json CountersSection() {
  const bool supported = PerfCounters::Init();
  const bool started = PerfCounters::StartAll();
  const uint64_t sum = Workload();
  const PerfCounters snapshot;
  PerfCounters::StopAllAndReset();

  Json section = {{"init", supported}, {"counters_open", started}};
  if (!supported) {
    section["not_available"] = ProbeFailedReason();
  } else if (!started) {
    section["not_available"] = CountersUnavailableReason(ProbePerfEvents());
  }
  section["workload_result"] = sum;
  section["max_scale"] = Number(snapshot.MaxScale());
  Json values = Json::array();
  for (uint32_t c = 0; c < sizeof(kCounterNames) / sizeof(kCounterNames[0]);
       ++c) {
    const auto counter = static_cast<PerfCounters::Counter>(c);
    values.push_back({{"counter", kCounterNames[c]},
                      {"valid", snapshot.IsValid(counter)},
                      {"value", Number(snapshot.Get(counter))}});
  }
  section["values"] = values;
  return section;
}

// ---------------------------------------------------------------------------
// Lane printing and aligned memory.

struct LaneSample {
  const char* label;
  zem::detail::TypeInfo info;
  const void* lanes;
};
const float kF32[4] = {1.0f, -2.5f, 1e-7f, 3.25f};
const int32_t kI32[4] = {10, -20, 30, 40};
const uint16_t kBf16[4] = {0x3FC0, 0x0000, 0xC000, 0x4049};
const LaneSample kLaneSamples[] = {
    {"f32", {4, true, true, false}, kF32},
    {"i32", {4, false, true, false}, kI32},
    {"bf16", {2, false, false, true}, kBf16},
};

Json LanesSection() {
  Json arrays = Json::array();
  for (const LaneSample& s : kLaneSamples) {
    char name[64];
    zem::detail::TypeName(s.info, 4, name);
    Json values = Json::array();
    for (size_t i = 0; i < 4; ++i) {
      char value[100];
      zem::detail::ToString(
          s.info, static_cast<const uint8_t*>(s.lanes) + i * s.info.lane_bytes,
          value);
      values.push_back(value);
    }
    arrays.push_back({{"type", name}, {"values", values}});
  }
  return {{"arrays", arrays}};
}

Json AlignedMemorySection() {
  void* payload = zem::AllocateAlignedBytes(1000, nullptr, nullptr);
  Json section = {
      {"payload_address", Format("%p", payload)},
      {"address_mod_128", reinterpret_cast<uintptr_t>(payload) % 128}};
  zem::FreeAlignedBytes(payload, nullptr, nullptr);
  return section;
}

// The whole report; each section is built in one place above.
Json BuildReport() {
  const WarningCollector warnings;
  // The targets ZEM_DISABLE_TARGETS names, disabled for this run (opt-in);
  // its warnings land among the others.
  zem::DisableTargetsFromEnvironment();
  Json report;
  report["targets"] = TargetsSection();
  report["dispatch"] = DispatchSection();
  report["timer"] = TimerSection();
  report["measure"] = MeasureSection();
  report["counters"] = CountersSection();
  report["lanes"] = LanesSection();
  report["aligned_memory"] = AlignedMemorySection();
  report["warnings"] = warnings.Section();
  return report;
}

// ---------------------------------------------------------------------------
// The text form of the report: each section by name; its fields as aligned
// "key value" lines, and lists of records as tables.

std::string Text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "yes" : "no";
    case Json::value_t::number_float: {
      const double x = value.get<double>();
      return Format(x >= 1.0 || x <= -1.0 ? "%.2f" : "%.3g", x);
    }
    case Json::value_t::null:
      return "-";
    case Json::value_t::array: {
      if (value.empty()) return "(none)";
      std::string text;
      for (const Json& element : value) {
        text += (text.empty() ? "" : ", ") + Text(element);
      }
      return text;
    }
    default:  // integers; objects as JSON
      return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// A table of `records` (objects): one column per key, in the order keys
// first appear; numbers aligned right.
void PrintTable(const Json& records, int indent) {
  std::vector<std::string> columns;
  for (const Json& record : records) {
    for (const auto& field : record.items()) {
      bool known = false;
      for (const std::string& c : columns) known = known || c == field.key();
      if (!known) columns.push_back(field.key());
    }
  }
  std::vector<size_t> widths;
  std::vector<bool> numeric;
  for (const std::string& c : columns) {
    size_t width = c.size();
    bool all_numbers = true;
    for (const Json& record : records) {
      if (!record.contains(c)) continue;
      width = std::max(width, Text(record[c]).size());
      all_numbers = all_numbers && record[c].is_number();
    }
    widths.push_back(width);
    numeric.push_back(all_numbers);
  }
  auto print_row = [&](const std::vector<std::string>& cells) {
    std::string line(static_cast<size_t>(indent), ' ');
    for (size_t i = 0; i < cells.size(); ++i) {
      const bool last = i + 1 == cells.size();
      const int width = static_cast<int>(widths[i]);
      line += numeric[i] ? Format("%*s", width, cells[i].c_str())
              : last     ? cells[i]
                         : Format("%-*s", width, cells[i].c_str());
      if (!last) line += "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    printf("%s\n", line.c_str());
  };
  print_row(columns);
  for (const Json& record : records) {
    std::vector<std::string> cells;
    for (const std::string& c : columns) {
      cells.push_back(record.contains(c) ? Text(record[c]) : "");
    }
    print_row(cells);
  }
}

void PrintText(const Json& report) {
  bool first = true;
  for (const auto& section : report.items()) {
    printf("%s%s\n", first ? "" : "\n", section.key().c_str());
    first = false;
    const Json& body = section.value();
    if (body.is_array()) {  // a section that is one list, like "warnings"
      if (body.empty()) {
        printf("  (none)\n");
      } else {
        PrintTable(body, 2);
      }
      continue;
    }
    for (const auto& field : body.items()) {
      const Json& value = field.value();
      if (value.is_array() && !value.empty() && value[0].is_object()) {
        printf("  %s\n", field.key().c_str());
        PrintTable(value, 4);
      } else {
        printf("  %-22s %s\n", field.key().c_str(), Text(value).c_str());
      }
    }
  }
}

void Usage(FILE* out) {
  fprintf(
      out,
      "usage: zem-info [--json] [--json-file FILE] [--help]\n"
      "Reports what the zem library finds on this processor: supported,\n"
      "disabled and dispatched targets, the timer, measurements of reference\n"
      "functions, performance counters around a workload, lane printing, and\n"
      "the library's warnings meanwhile (each distinct message once).\n"
      "  --json              print one JSON object instead of text\n"
      "  --json-file FILE    also write the JSON object to FILE\n"
      "  --help              print this help\n"
      "Environment: ZEM_DISABLE_TARGETS=Name,Name... (or a 0x mask) disables\n"
      "those targets, named as in the targets section.\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  const char* json_file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (strcmp(argv[i], "--json-file") == 0 && i + 1 < argc) {
      json_file = argv[++i];
    } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "zem-info: unknown option '%s'\n", argv[i]);
      Usage(stderr);
      return 2;
    }
  }
  const Json report = BuildReport();
  const std::string dumped =
      report.dump(2, ' ', false, Json::error_handler_t::replace);
  if (json_file != nullptr) {
    FILE* out = fopen(json_file, "w");
    bool written = out != nullptr;
    if (written) {
      written = fprintf(out, "%s\n", dumped.c_str()) > 0;
      written = fclose(out) == 0 && written;
    }
    if (!written) {
      fprintf(stderr, "zem-info: cannot write '%s'\n", json_file);
      return 1;
    }
  }
  if (json) {
    printf("%s\n", dumped.c_str());
    return 0;
  }
  PrintText(report);
  // The library's own debugging print-out goes to standard error.
  fflush(stdout);
  fprintf(stderr, "\nPrintArray (standard error):\n");
  zem::detail::PrintArray(kLaneSamples[1].info, "sum", kI32, 4, 3, 2);
  return 0;
}
