#!/usr/bin/env bash
# Usage: check_exports.sh READELF LIBRARY EXPECTED
# Every defined dynamic symbol of LIBRARY must be one of the demangled names in
# EXPECTED with the version @@ZEM_0, and all of them must be there; the only
# other defined global symbol allowed is the version definition ZEM_0 itself
# (the linker's local section symbols are not exports).
set -euo pipefail
readelf=$1 lib=$2 expected=$3
actual=$("$readelf" --dyn-syms -W -C "$lib" |
  awk '$1 ~ /^[0-9]+:$/ && $5 != "LOCAL" && $7 != "UND" {
         name = $8; for (i = 9; i <= NF; i++) name = name " " $i; print name }')
status=0
while IFS= read -r line; do
  case "$line" in
    ZEM_0) ;;
    *@@ZEM_0) grep -qxF -- "${line%@@ZEM_0}" "$expected" ||
      { echo "unexpected export: $line"; status=1; } ;;
    *) echo "export without version ZEM_0: $line"; status=1 ;;
  esac
done <<<"$actual"
while IFS= read -r want; do
  grep -qxF -- "$want@@ZEM_0" <<<"$actual" ||
    { echo "missing export: $want@@ZEM_0"; status=1; }
done <"$expected"
[ $status -eq 0 ] && echo "exports: $(grep -c . "$expected") symbols, all @@ZEM_0"
exit $status
