#!/usr/bin/env bash
# Usage: check_variant_comparison_vm.sh RUN INIT PROGRAM [ARGS...]
# Runs variant_comparison_vm_test in the machine with a real kernel (RUN:
# tools/vm/run.sh) and checks the JSON of the comparisons it printed with
# tools/plot_variants.py: the table whose dispatched variant is slower below
# 256 elements, the same table measured through a func that calls one
# variant directly, and the DotI8 example's table on the machine's processor
# (-cpu max: Scalable, with 64-byte vectors).
set -euo pipefail
run=$1; shift
here=$(cd "$(dirname "$0")" && pwd)
plot=$here/../tools/plot_variants.py
console=$(mktemp)
trap 'rm -f "$console"' EXIT
status=0
bash "$run" "$@" | tee "$console" || status=$?
python3 "$plot" check "$console" threshold --dispatched AdvSimdAes \
  --rows AdvSimdAes,AdvSimd,Fallback --counted --complete \
  --not-fastest 16,64,192 --emulated no --alike no || status=1
python3 "$plot" check "$console" direct_call --counted --complete \
  --alike yes || status=1
python3 "$plot" check "$console" dot_i8 --dispatched Scalable \
  --rows Scalable,AdvSimdDotBf16,AdvSimd,Fallback --counted --complete \
  --emulated no || status=1
exit $status
