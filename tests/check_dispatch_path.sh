#!/usr/bin/env bash
# Usage: check_dispatch_path.sh OBJDUMP LIBRARY TABLE_OBJECT
# Each dispatched query, from its entry to its indirect branch: at most 12
# instructions, one acquire load, no call, no other barrier. An application
# table's call (TABLE_OBJECT, tests/dispatch_path_table.cc): at most 12 as a
# tail call, with one acquire load (the mask) and one plain load of the
# table's word; inline in a loop, at most 7 more per iteration than the same
# loop calling the variant directly. Tuned or not, the same instructions run:
# only the word's value differs.
set -euo pipefail
objdump=$1 lib=$2 table_object=$3
status=0
# The body of function $2 in disassembly $1.
body_of() {
  awk -v sym="<$2>:" '$2 == sym {on = 1; next} on && /^$/ {exit} on {print}' <<<"$1"
}
# Disassembled once: awk leaves early, which would kill a piped objdump with
# SIGPIPE (and, under pipefail, the script) whenever more output follows.
disassembly=$("$objdump" -d --no-show-raw-insn "$lib")
for query in DispatchedTarget VectorBytes HaveInteger64 HaveFloat16 HaveFloat64; do
  sym="_ZN3zem${#query}${query}Ev"
  body=$(body_of "$disassembly" "$sym")
  insns=$(awk -F'\t' 'NF >= 2 {print $2}' <<<"$body")
  n_to_br=$(awk '{n++} $1 == "br" {print n; exit}' <<<"$insns")
  loads=$(grep -c -E '^ldar' <<<"$insns" || true)
  calls=$(grep -c -E '^(bl|blr|dmb|dsb|isb)\b' <<<"$insns" || true)
  echo "$query: ${n_to_br:-no br} instructions to the branch, $loads acquire load(s), $calls call(s)/barrier(s)"
  if [ -z "$n_to_br" ] || [ "$n_to_br" -gt 12 ] || [ "$loads" -ne 1 ] || [ "$calls" -ne 0 ]; then
    echo "$body"; status=1
  fi
done

table=$("$objdump" -d --no-show-raw-insn "$table_object")
body=$(body_of "$table" zem_path_table_call)
insns=$(awk -F'\t' 'NF >= 2 {print $2}' <<<"$body")
n_to_br=$(awk '{n++} $1 == "br" {print n; exit}' <<<"$insns")
acquire=$(grep -c -E '^ldar' <<<"$insns" || true)
plain=$(grep -c -E '^ldr\b' <<<"$insns" || true)
calls=$(grep -c -E '^(bl|blr|dmb|dsb|isb|cb|b\.)' <<<"$insns" || true)
echo "Table::Call as a tail call: ${n_to_br:-no br} instructions to the branch, $acquire acquire load(s), $plain plain load(s), $calls call(s)/branch(es)/barrier(s)"
# Plain loads: the mask's address, the word, the variant.
if [ -z "$n_to_br" ] || [ "$n_to_br" -gt 12 ] || [ "$acquire" -ne 1 ] ||
   [ "$plain" -ne 3 ] || [ "$calls" -ne 0 ]; then
  echo "$body"; status=1
fi
# Instructions of a loop's body: from the target of its backward branch to
# that branch. (GNU objdump writes "  74:" and "b.ne 74 <...>", LLVM's
# "      74:      " and "b.ne 0x74 <...>".)
loop_length() {
  awk -F'\t' '
    NF >= 2 { a = $1; gsub(/[ :]/, "", a)
              addr[n] = a; op[n] = $2; arg[n] = $3; n++ }
    END {
      for (i = n - 1; i >= 0; i--) {
        if (op[i] ~ /^b\./) {
          split(arg[i], w, " ")
          sub(/^0x/, "", w[1])
          for (j = 0; j < i; j++) if (addr[j] == w[1]) { print i - j + 1; exit }
        }
      }
    }' <<<"$1"
}
table_loop=$(loop_length "$(body_of "$table" zem_path_table_loop)")
direct_loop=$(loop_length "$(body_of "$table" zem_path_direct_loop)")
echo "Table::Call inline in a loop: ${table_loop:-?} instructions per iteration, the direct call's loop ${direct_loop:-?}"
if [ -z "$table_loop" ] || [ -z "$direct_loop" ] ||
   [ $((table_loop - direct_loop)) -gt 7 ]; then
  body_of "$table" zem_path_table_loop; body_of "$table" zem_path_direct_loop
  status=1
fi
exit $status
