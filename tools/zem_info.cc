// zem-info: everything the library knows about the processor it runs on.
//
//   zem-info          aligned, readable text
//   zem-info --json   one JSON object, for scripts
//   zem-info --help

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "zem/aligned_allocator.h"
#include "zem/dispatch_queries.h"
#include "zem/nanobenchmark.h"
#include "zem/perf_counters.h"
#include "zem/print.h"
#include "zem/target_detect.h"
#include "zem/tick_timer.h"

namespace {

using zem::platform::PerfCounters;

// ---------------------------------------------------------------------------
// Output: the same report as aligned text or as JSON. Sections hold fields;
// lists hold records of fields.

class Report {
 public:
  explicit Report(bool json) : json_(json) {}

  void Begin() {
    if (json_) printf("{");
  }
  void End() {
    if (json_) {
      printf("%s%s\n}\n", open_list_ ? "]" : "", sections_ ? "}" : "");
    }
  }

  void Section(const char* name) {
    CloseList();
    if (json_) {
      printf("%s\n  \"%s\": {", sections_++ ? "}," : "", name);
      fields_ = 0;
    } else {
      printf("%s%s\n", sections_++ ? "\n" : "", name);
    }
  }

  void Text(const char* key, const std::string& value) {
    if (json_) {
      Key(key);
      printf("\"%s\"", Escaped(value).c_str());
    } else {
      printf("  %-22s %s\n", key, value.c_str());
    }
  }
  void Number(const char* key, double value, const char* text_format = "%.6g") {
    if (json_) {
      Key(key);
      printf("%.17g", value);
    } else {
      char buf[64];
      snprintf(buf, sizeof(buf), text_format, value);
      printf("  %-22s %s\n", key, buf);
    }
  }
  void Hex(const char* key, int64_t value) {
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%" PRIx64, static_cast<uint64_t>(value));
    if (json_) {
      Key(key);
      printf("\"%s\"", buf);  // a string: JSON numbers lose 64-bit precision
    } else {
      printf("  %-22s %s\n", key, buf);
    }
  }
  void Bool(const char* key, bool value) {
    if (json_) {
      Key(key);
      printf("%s", value ? "true" : "false");
    } else {
      printf("  %-22s %s\n", key, value ? "yes" : "no");
    }
  }

  // A list of records; in text, a table whose header is `columns`.
  void List(const char* key, const char* columns) {
    CloseList();
    if (json_) {
      Key(key);
      printf("[");
      open_list_ = true;
      records_ = 0;
    } else {
      printf("  %s\n", columns);
    }
  }
  // One record: in JSON the fields, in text the preformatted row.
  void Record(const std::string& json_fields, const std::string& text_row) {
    if (json_) {
      printf("%s\n    {%s}", records_++ ? "," : "", json_fields.c_str());
    } else {
      printf("  %s\n", text_row.c_str());
    }
  }

  bool json() const { return json_; }

  static std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char buf[8];
        snprintf(buf, sizeof(buf), "\\u%04x", c);
        out += buf;
      } else {
        out += c;
      }
    }
    return out;
  }

 private:
  void Key(const char* key) {
    if (open_list_) {
      printf("]");
      open_list_ = false;
    }
    printf("%s\n    \"%s\": ", fields_++ ? "," : "", key);
  }
  void CloseList() {
    if (json_ && open_list_) {
      printf("]");
      open_list_ = false;
    }
  }

  bool json_;
  int sections_ = 0;
  int fields_ = 0;
  int records_ = 0;
  bool open_list_ = false;
};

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

// ---------------------------------------------------------------------------
// Targets and dispatch.

struct TargetName {
  int64_t bit;
  const char* name;
};
constexpr TargetName kTargetNames[] = {
    {zem::kTargetScalable2Bytes16, "Scalable2Bytes16"},
    {zem::kTargetScalableBytes32, "ScalableBytes32"},
    {zem::kTargetScalable2, "Scalable2"},
    {zem::kTargetScalable, "Scalable"},
    {zem::kTargetAdvSimdDotBf16, "AdvSimdDotBf16"},
    {zem::kTargetAdvSimdAes, "AdvSimdAes"},
    {zem::kTargetAdvSimd, "AdvSimd"},
    {zem::kTargetFallback, "Fallback"},
    {zem::kTargetFallbackLast, "FallbackLast"},
};

const char* TargetNameOf(int64_t bit) {
  for (const TargetName& t : kTargetNames) {
    if (t.bit == bit) return t.name;
  }
  return "?";
}

void ReportTargets(Report& r) {
  const int64_t supported = zem::SupportedTargets();
  r.Section("targets");
  r.Hex("supported", supported);
  r.List("supported_targets", "target            value");
  for (const TargetName& t : kTargetNames) {
    if ((supported & t.bit) == 0) continue;
    r.Record(
        Format("\"name\": \"%s\", \"value\": \"0x%" PRIx64 "\"", t.name,
               static_cast<uint64_t>(t.bit)),
        Format("  %-16s  0x%" PRIx64, t.name, static_cast<uint64_t>(t.bit)));
  }

  const int64_t dispatched = zem::DispatchedTarget();
  r.Section("dispatch");
  r.Text("dispatched_target", TargetNameOf(dispatched));
  r.Hex("dispatched_value", dispatched);
  r.Number("vector_bytes", static_cast<double>(zem::VectorBytes()), "%.0f");
  r.Bool("have_integer64", zem::HaveInteger64());
  r.Bool("have_float16", zem::HaveFloat16());
  r.Bool("have_float64", zem::HaveFloat64());
}

// ---------------------------------------------------------------------------
// Timer and zem::Measure of reference functions of known cost.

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

void ReportTimer(Report& r) {
  const double ticks_per_second = zem::platform::InvariantTicksPerSecond();
  r.Section("timer");
  r.Number("ticks_per_second", ticks_per_second, "%.0f");
  r.Number("resolution_ticks",
           static_cast<double>(zem::platform::TimerResolution()), "%.0f");
  char cpu[100];
  const bool have_cpu = zem::platform::GetCpuString(cpu);
  r.Text("cpu_string", have_cpu ? cpu : "(not available)");
  r.Bool("have_timer_stop", zem::platform::HaveTimerStop(cpu));

  r.Section("measure");
  r.List("records",
         "function   input   work     ticks/call       ns/call  worst_rel_mad");
  struct Reference {
    const char* name;
    zem::BenchFunc func;
  } const references[] = {{"AddChain", &AddChain},
                          {"MultiplyChain", &MultiplyChain},
                          {"DivideChain", &DivideChain}};
  for (const Reference& ref : references) {
    // Repeats and any order are fine: Measure keeps one record per value.
    const size_t inputs[] = {4, 2, 4};
    zem::Result results[3];
    const size_t n =
        zem::Measure(ref.func, nullptr, inputs, 3, results, zem::Params());
    for (size_t i = 0; i < n; ++i) {
      const zem::Result& res = results[i];
      const size_t operations = (size_t{256} << res.input_value) * 16;
      const double ns = res.ticks_per_call * 1e9 / ticks_per_second;
      r.Record(Format("\"function\": \"%s\", \"input\": %zu, "
                      "\"dependent_operations\": %zu, "
                      "\"ticks_per_call\": %.9g, \"ns_per_call\": %.9g, "
                      "\"worst_rel_mad\": %.9g",
                      ref.name, res.input_value, operations, res.ticks_per_call,
                      ns, res.worst_rel_mad),
               Format("%-13s %zu %6zu ops %10.2f  %12.2f  %12.2f%%", ref.name,
                      res.input_value, operations, res.ticks_per_call, ns,
                      res.worst_rel_mad * 100.0));
    }
    if (n == 0) {
      r.Record(
          Format("\"function\": \"%s\", \"failed\": true", ref.name),
          Format("%-13s (measurement failed; see the warnings)", ref.name));
    }
  }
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

void ReportCounters(Report& r) {
  const bool supported = PerfCounters::Init();
  const bool started = PerfCounters::StartAll();
  const uint64_t sum = Workload();
  const PerfCounters snapshot;
  PerfCounters::StopAllAndReset();

  r.Section("counters");
  r.Bool("init", supported);
  r.Bool("counters_open", started);
  r.Number("workload_result", static_cast<double>(sum), "%.0f");
  r.Number("max_scale", snapshot.MaxScale(), "%.3f");
  r.List("values", "counter               value");
  for (uint32_t c = 0; c < sizeof(kCounterNames) / sizeof(kCounterNames[0]);
       ++c) {
    const auto counter = static_cast<PerfCounters::Counter>(c);
    const bool valid = snapshot.IsValid(counter);
    const double value = snapshot.Get(counter);
    r.Record(Format("\"counter\": \"%s\", \"valid\": %s, \"value\": %.17g",
                    kCounterNames[c], valid ? "true" : "false", value),
             valid ? Format("%-20s %14.0f", kCounterNames[c], value)
                   : Format("%-20s %14s", kCounterNames[c], "(absent)"));
  }
}

// ---------------------------------------------------------------------------
// Lane printing and aligned memory.

void ReportLanes(Report& r) {
  const float f32[4] = {1.0f, -2.5f, 1e-7f, 3.25f};
  const int32_t i32[4] = {10, -20, 30, 40};
  const uint16_t bf16[4] = {0x3FC0, 0x0000, 0xC000, 0x4049};
  struct Sample {
    const char* label;
    zem::detail::TypeInfo info;
    const void* lanes;
  } samples[] = {
      {"f32", {4, true, true, false}, f32},
      {"i32", {4, false, true, false}, i32},
      {"bf16", {2, false, false, true}, bf16},
  };
  r.Section("lanes");
  r.List("arrays", "type      values");
  for (const Sample& s : samples) {
    char name[64];
    zem::detail::TypeName(s.info, 4, name);
    std::string json_values, text_values;
    for (size_t i = 0; i < 4; ++i) {
      char value[100];
      zem::detail::ToString(
          s.info, static_cast<const uint8_t*>(s.lanes) + i * s.info.lane_bytes,
          value);
      json_values += Format("%s\"%s\"", i ? ", " : "", value);
      text_values += Format("%s,", value);
    }
    r.Record(
        Format("\"type\": \"%s\", \"values\": [%s]", name, json_values.c_str()),
        Format("%-8s  %s", name, text_values.c_str()));
  }
  void* payload = zem::AllocateAlignedBytes(1000, nullptr, nullptr);
  r.Section("aligned_memory");
  r.Text("payload_address", Format("%p", payload));
  r.Number("address_mod_128",
           static_cast<double>(reinterpret_cast<uintptr_t>(payload) % 128),
           "%.0f");
  zem::FreeAlignedBytes(payload, nullptr, nullptr);
  if (!r.json()) {
    // The library's own debugging print-out goes to standard error.
    fflush(stdout);
    fprintf(stderr, "\nPrintArray (standard error):\n");
    zem::detail::PrintArray(samples[1].info, "sum", i32, 4, 3, 2);
  }
}

void Usage(FILE* out) {
  fprintf(
      out,
      "usage: zem-info [--json] [--help]\n"
      "Reports what the zem library finds on this processor: supported and\n"
      "dispatched targets, the timer, measurements of reference functions,\n"
      "performance counters around a workload, and lane printing.\n"
      "  --json   print one JSON object instead of text\n"
      "  --help   print this help\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "zem-info: unknown option '%s'\n", argv[i]);
      Usage(stderr);
      return 2;
    }
  }
  Report report(json);
  report.Begin();
  ReportTargets(report);
  ReportTimer(report);
  ReportCounters(report);
  ReportLanes(report);
  report.End();
  return 0;
}
