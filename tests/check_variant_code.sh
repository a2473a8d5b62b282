#!/usr/bin/env bash
# Usage: check_variant_code.sh OBJDUMP OBJECT_DIR TARGET NAME...
# The README's SumBytes (tests/consumer/sum_bytes/sum_bytes.cc) built for
# more targets than the README names: each NAME's variant of TARGET
# (OBJECT_DIR/TARGET_NAME.o) must hold the Advanced SIMD path, UADDLV, in its
# N_NAME::SumBytes. A target's macro alone would leave the better targets
# with the scalar loop.
set -euo pipefail
objdump=$1 dir=$2 target=$3; shift 3
status=0
# One function's code: GNU objdump's --disassemble=SYMBOL, LLVM's
# --disassemble-symbols=SYMBOL.
# (The help read whole: grep -q would end a piped objdump early.)
option=--disassemble
if [[ $("$objdump" --help) == *--disassemble-symbols* ]]; then
  option=--disassemble-symbols
fi
for name in "$@"; do
  object=$dir/${target}_$name.o
  symbol=$(printf '_ZN%d%s8SumBytesEPKhm' "$((${#name} + 2))" "N_$name")
  code=$("$objdump" -d --no-show-raw-insn "$option=$symbol" "$object")
  if ! grep -q "<$symbol>:" <<<"$code"; then
    echo "$name: no $symbol in $object"
    status=1
  elif grep -qw uaddlv <<<"$code"; then
    echo "$name: SumBytes uses UADDLV"
  else
    echo "$name: SumBytes has no UADDLV (the scalar loop only)"
    status=1
  fi
done
exit $status
