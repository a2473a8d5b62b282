#!/usr/bin/env bash
# Usage: check_zem_info.sh ZEM_INFO REFUSING_SYSTEM [EMULATOR...]
# The command line of zem-info: --help, an unknown option (status 2); the text
# report starts with its first section (the library's warnings are collected
# into a final "warnings" section, each distinct message once) on a processor
# whose measurements and counters warn under emulation; --json gives one JSON
# object with every section and the same warnings list, and nothing on
# standard error; --json-file writes the text run's report as JSON too.
# ZEM_DISABLE_TARGETS: a disabled target is listed and not dispatched; an
# unknown name gives one warning and the normal answer. Where the system
# refuses what Android refuses an app (REFUSING_SYSTEM preloaded,
# tests/refusing_system.cc: the query of the paranoid file, or opening an
# event), the counters section names the cause it saw, and the library's
# warnings are the same as ever.
set -euo pipefail
info=$1 refusing=$2; shift 2
run() { "$@" "$info" "${args[@]}"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

args=(--help)
run "$@" | grep -q '^usage: zem-info'

args=(--frobnicate)
status=0
err=$(run "$@" 2>&1 >/dev/null) || status=$?
[ "$status" -eq 2 ] || { echo "unknown option: status $status, wanted 2"; exit 1; }
grep -q "unknown option '--frobnicate'" <<<"$err"

# QEMU_CPU only matters under the user-mode emulator. Each run also disables
# a target through ZEM_DISABLE_TARGETS: the text run disables the best Advanced
# SIMD target of max,sve=off; the JSON run names a target that does not exist.
emulated=$([ $# -gt 0 ] && echo 1 || echo 0)
args=(--json-file "$work/text.json")
QEMU_CPU=max,sve=off ZEM_DISABLE_TARGETS=AdvSimdDotBf16 \
  run "$@" >"$work/text" 2>&1
args=(--json)
QEMU_CPU=cortex-a53 ZEM_DISABLE_TARGETS=NoSuchTarget \
  run "$@" >"$work/json" 2>"$work/json.err"

asan_options=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
args=(--json)
for refused in query open; do
  if [ "$emulated" = 1 ]; then
    preload=(QEMU_SET_ENV="LD_PRELOAD=$refusing")
  else
    preload=(LD_PRELOAD="$refusing")
  fi
  (export "${preload[@]}"
   ZEM_TEST_REFUSE=$refused ASAN_OPTIONS=$asan_options QEMU_CPU=cortex-a53 \
     run "$@" >"$work/refused-$refused" 2>"$work/refused.err")
done

python3 - "$work/text" "$work/json" "$work/json.err" "$emulated" \
  "$work/text.json" "$work/refused-query" "$work/refused-open" <<'PY'
import json, sys
text_path, json_path, err_path, emulated, text_json_path = sys.argv[1:6]
refused_query_path, refused_open_path = sys.argv[6:]
emulated = emulated == "1"

# Text: the first line is the first section's name; the warnings section is a
# table of count, call site and message, each message once.
lines = open(text_path).read().splitlines()
assert lines and lines[0] == "targets", f"text starts with {lines[:3]!r}"
assert "warnings" in lines, "no warnings section in the text"
rows = []
for line in lines[lines.index("warnings") + 1:]:
    if not line.startswith("  "):
        break
    rows.append(line.strip())
assert rows, "empty warnings section"
seen = set()
# The disabled target is shown by name and no longer dispatched; on max,sve=off
# the next best is AdvSimdAes.
fields = {l.split()[0]: l.split(None, 1)[1] for l in lines
          if l.startswith("  ") and not l.startswith("   ") and len(l.split()) > 1}
assert fields["disabled_targets"] == "AdvSimdDotBf16", fields["disabled_targets"]
assert fields["dispatched_target"] != "AdvSimdDotBf16"
if emulated:
    assert fields["dispatched_target"] == "AdvSimdAes", fields["dispatched_target"]
if rows != ["(none)"]:
    assert rows[0].split() == ["count", "where", "message"], rows[0]
    for row in rows[1:]:
        count, where, message = row.split(None, 2)
        assert int(count) >= 1, row
        assert (where, message) not in seen, f"repeated: {row}"
        seen.add((where, message))

# The same run's JSON (--json-file) says what its text says.
same_run = json.load(open(text_json_path))
assert same_run["dispatch"]["dispatched_target"] == fields["dispatched_target"]
assert len(same_run["warnings"]) == len(seen), (same_run["warnings"], seen)

# JSON: parses, every section, the warnings as a list of distinct messages.
report = json.load(open(json_path))
err = open(err_path).read()
assert err == "", f"--json wrote to standard error: {err[:200]!r}"
sections = ["targets", "dispatch", "timer", "measure", "counters", "lanes",
            "aligned_memory", "warnings"]
assert list(report) == sections, list(report)
assert int(report["dispatch"]["dispatched_value"], 16) & int(report["targets"]["supported"], 16)
assert report["aligned_memory"]["address_mod_128"] == 0
counters = report["counters"]
assert len(counters["values"]) == 11
if not counters["counters_open"]:
    # Why, in words, with the kernel's error name.
    reason = counters["not_available"]
    assert isinstance(reason, str) and reason.endswith(")"), reason
warnings = report["warnings"]
assert isinstance(warnings, list)
keys = [(w["where"], w["message"]) for w in warnings]
assert len(keys) == len(set(keys)), keys
assert all(isinstance(w["count"], int) and w["count"] >= 1 for w in warnings)
if not counters["counters_open"]:
    assert warnings, "counters absent, yet no warning collected"
# The measure section from zem::MeasureShortCounts: where no event opens, the
# tick records without counts and one warning for all four functions.
measure = report["measure"]
assert measure["entry_point"] == "zem::MeasureShortCounts", measure
if emulated:
    assert all("instructions_per_call" not in r for r in measure["records"])
    absent = [w for w in warnings if "MeasureShortCounts" in w["message"]]
    assert len(absent) == 1 and absent[0]["count"] == 1, absent
# An unknown target name: one warning naming it, and the normal answer.
unknown = [w for w in warnings if "NoSuchTarget" in w["message"]]
assert len(unknown) == 1 and unknown[0]["count"] == 1, unknown
assert report["targets"]["disabled"] == "0x0", report["targets"]["disabled"]
assert report["targets"]["disabled_targets"] == []
if emulated:
    assert report["dispatch"]["dispatched_target"] == "AdvSimdAes"
# Refused as Android refuses apps: the cause named, the warnings unchanged.
paranoid = "/proc/sys/kernel/perf_event_paranoid"
refused = {}
for what, path in (("query", refused_query_path), ("open", refused_open_path)):
    run = json.load(open(path))
    refused[what] = (run["counters"], [w["message"] for w in run["warnings"]])
counters, messages = refused["query"]
assert counters["init"] is False, counters
assert counters["not_available"] == (
    f"this process may not even query {paranoid} (Android's policy denies "
    "apps) (EACCES)"), counters["not_available"]
assert ("This Linux does not support perf counters. The program willcontinue, "
        "but counters will return zero.") in messages, messages
assert not [m for m in messages if m.startswith("perf_event_open")], messages
counters, messages = refused["open"]
assert counters["init"] is True and not counters["counters_open"], counters
assert counters["not_available"] == (
    "the kernel does not permit performance events to this process (see "
    f"{paranoid}; Android denies them to apps) (EACCES)"), counters
assert "perf_event_open -1 errno 13 for counter ref_cycles." in messages, messages
assert "No valid counters found." in messages, messages
print("zem-info: text starts with 'targets';", len(seen), "distinct warnings;",
      "dispatched", fields["dispatched_target"], "with AdvSimdDotBf16 disabled;",
      "--json sections", ", ".join(report) + "; refused:",
      refused["query"][0]["not_available"], "/",
      refused["open"][0]["not_available"])
PY
