#!/usr/bin/env bash
# Usage: check_variant_isolation.sh NM OBJDUMP MODULE_DIR RAW_OBJECT
#                                   NAME:OBJECT...
# Each OBJECT that zem_add_target_variants built for target NAME must leave no
# function (nor virtual table) global outside N_NAME, and no static
# initialiser in .init_array but the guard's; RAW_OBJECT, a variant's object
# as the compiler wrote it (with std::vector code and a dynamic initialiser),
# must fail both checks, so the check does find what it looks for.
set -euo pipefail
nm=$1 objdump=$2 modules=$3 raw=$4; shift 4
check() {  # NAME OBJECT
  cmake -DNM="$nm" -DOBJDUMP="$objdump" -DNAMESPACE="N_$1" -DCHECK="$2" \
    -P "$modules/zemIsolateVariant.cmake" 2>&1
}
status=0
if out=$(check Scalable "$raw"); then
  echo "the check passed the compiler's own object $raw"
  status=1
else
  for found in "leaves [0-9]* function(s) global outside N_Scalable" \
               "static initialisers or exit functions in .init_array"; do
    grep -o "$found" <<<"$out" || { echo "$out"; status=1; }
  done
fi
for item in "$@"; do
  name=${item%%:*} object=${item#*:}
  if check "$name" "$object" >/dev/null; then
    echo "$name: nothing global outside N_$name"
  else
    check "$name" "$object" || true
    status=1
  fi
done
exit $status
