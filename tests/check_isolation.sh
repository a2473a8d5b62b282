#!/usr/bin/env bash
# Usage: check_isolation.sh [--executable-only] SOURCE_DIR WORK_DIR
#                           [CMAKE_ARGS...] -- [EMULATOR...]
# Builds tests/consumer/isolation (variants using std::vector, shared inline
# helpers, a function-local static, an exception and dynamic initialisers)
# with CMAKE_ARGS, e.g.
# -DCMAKE_PREFIX_PATH=<installed zem> or -DZEM_SOURCE_DIR=<zem's sources>,
# and runs it as an executable, through a static library and as a dlopen'ed
# shared library on emulated processors with and without SVE (with
# --executable-only, only as an executable): each run must go through every
# variant the processor supports, each giving the right result, and run no
# static initialiser of a variant it does not support.
set -euo pipefail
forms=("isolation_exe" "isolation_from_static"
       "isolation_dlopen libisolation_module.so")
targets=()
if [ "$1" = --executable-only ]; then
  forms=("isolation_exe") targets=(--target isolation_exe)
  shift
fi
source=$1 work=$2; shift 2
cmake_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
[ $# -gt 0 ] && shift
emulator=("$@")

mkdir -p "$work"
log=$work/build.log
cmake -S "$source/tests/consumer/isolation" -B "$work" "${cmake_args[@]}" \
  >"$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build "$work" -j 2 "${targets[@]}" >>"$log" 2>&1 ||
  { cat "$log"; exit 1; }

# The processors and how many of the variants (Scalable, AdvSimd, Fallback)
# each supports.
models=("cortex-a53 2" "neoverse-n1 2" "a64fx 3" "max 3")
# Natively (no emulator): whatever this processor supports.
if [ ${#emulator[@]} -eq 0 ]; then models=("native -1"); fi
status=0
for row in "${models[@]}"; do
  read -r model count <<<"$row"
  for form in "${forms[@]}"; do
    read -r -a program <<<"$form"  # the program and the library it loads
    program=("${program[@]/#/$work/}")
    echo "== $model: ${form%% *}"
    rc=0
    QEMU_CPU=$model "${emulator[@]}" "${program[@]}" "$count" || rc=$?
    if [ $rc -ne 0 ]; then
      echo "FAILED (exit $rc): $model ${form%% *}"
      status=1
    fi
  done
done
exit $status
