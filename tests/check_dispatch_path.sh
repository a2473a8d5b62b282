#!/usr/bin/env bash
# Usage: check_dispatch_path.sh OBJDUMP LIBRARY
# Each dispatched query, from its entry to its indirect branch: at most 12
# instructions, one acquire load, no call, no other barrier.
set -euo pipefail
objdump=$1 lib=$2
status=0
# Disassembled once: awk stops reading early, which would end a pipe from
# objdump with SIGPIPE under pipefail.
disassembly=$("$objdump" -d --no-show-raw-insn "$lib")
for query in DispatchedTarget VectorBytes HaveInteger64 HaveFloat16 HaveFloat64; do
  sym="_ZN3zem${#query}${query}Ev"
  body=$(awk -v sym="<$sym>:" '$2 == sym {on = 1; next} on && /^$/ {exit} on {print}' \
    <<<"$disassembly")
  insns=$(awk -F'\t' 'NF >= 2 {print $2}' <<<"$body")
  n_to_br=$(awk '{n++} $1 == "br" {print n; exit}' <<<"$insns")
  loads=$(grep -c -E '^ldar' <<<"$insns" || true)
  calls=$(grep -c -E '^(bl|blr|dmb|dsb|isb)\b' <<<"$insns" || true)
  echo "$query: ${n_to_br:-no br} instructions to the branch, $loads acquire load(s), $calls call(s)/barrier(s)"
  if [ -z "$n_to_br" ] || [ "$n_to_br" -gt 12 ] || [ "$loads" -ne 1 ] || [ "$calls" -ne 0 ]; then
    echo "$body"; status=1
  fi
done
exit $status
