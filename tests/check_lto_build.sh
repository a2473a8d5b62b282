#!/usr/bin/env bash
# Usage: check_lto_build.sh WORK_DIR SOURCE_DIR CXX TOOLCHAIN_FILE
# Builds the library and zem-bench with link-time optimisation in WORK_DIR.
# zem-bench links the library's objects statically, and its dispatch tables
# reach the exported mask only from inline assembly, which the optimiser
# cannot see: the build fails if the mask's exported name is dropped. (The
# other tools link the shared object as any application does.)
set -euo pipefail
work=$1 source=$2 cxx=$3 toolchain=$4
cmake -S "$source" -B "$work" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$cxx" \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON \
  -DZEM_BUILD_TESTS=OFF -DZEM_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$work" -j 2 --target zem zem-bench >"$work/build.log" 2>&1 || {
  grep -E 'error|undefined' "$work/build.log" | head -n 20
  exit 1
}
echo "built with link-time optimisation: zem, zem-bench"
