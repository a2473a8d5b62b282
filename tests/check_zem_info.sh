#!/usr/bin/env bash
# Usage: check_zem_info.sh ZEM_INFO [EMULATOR...]
# The command line of zem-info: --help, an unknown option (status 2), and
# --json giving one JSON object with every section.
set -euo pipefail
info=$1; shift
run() { "$@" "$info" "${args[@]}"; }

args=(--help)
run "$@" | grep -q '^usage: zem-info'

args=(--frobnicate)
status=0
err=$(run "$@" 2>&1 >/dev/null) || status=$?
[ "$status" -eq 2 ] || { echo "unknown option: status $status, wanted 2"; exit 1; }
grep -q "unknown option '--frobnicate'" <<<"$err"

args=(--json)
run "$@" 2>/dev/null | python3 -c '
import json, sys
report = json.load(sys.stdin)
sections = ["targets", "dispatch", "timer", "measure", "counters", "lanes",
            "aligned_memory"]
missing = [s for s in sections if s not in report]
assert not missing, missing
assert int(report["dispatch"]["dispatched_value"], 16) & int(report["targets"]["supported"], 16)
assert report["aligned_memory"]["address_mod_128"] == 0
assert len(report["counters"]["values"]) == 11
print("zem-info --json: sections", ", ".join(report))
'
