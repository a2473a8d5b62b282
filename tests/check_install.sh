#!/usr/bin/env bash
# Usage: check_install.sh PREFIX SOURCE_DIR CXX TOOLCHAIN_FILE CXX_TARGET
#                         [EMULATOR...]
# Builds and runs an outside consumer against the zem installed in PREFIX:
# through find_package (with CMAKE_PREFIX_PATH, cross-compiling with the
# installed toolchain file; and with zem_DIR under a toolchain file that
# searches packages only in the target root) and through pkg-config; then
# variants with ordinary C++ (tests/consumer/isolation, check_isolation.sh).
# (The README's dispatch example, tests/consumer/sum_bytes, is built and run
# by check_readme_examples.sh.) Every consumer is built with the build's compiler CXX
# (and CXX_TARGET, Clang's target, if not empty; the compiler called
# directly also with ZEM_CXX_FLAGS from the environment).
set -euo pipefail
prefix=$1 source=$2 cxx=$3 toolchain=$4 cxx_target=$5; shift 5
emulator=("$@")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The installed copy of the package's toolchain file, which applications
# take (another, the LLVM pass's, is taken as it is).
if [ -n "$toolchain" ] && [ "$(dirname "$toolchain")" = "$source/cmake" ]; then
  installed=$(find "$prefix" -name "$(basename "$toolchain")")
  [ -n "$installed" ] || { echo "FAIL: $(basename "$toolchain") is not installed"; exit 1; }
  cmp "$toolchain" "$installed"
  toolchain=$installed
fi
cmake_args=(-DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx"
            ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"}
            ${cxx_target:+-DCMAKE_CXX_COMPILER_TARGET="$cxx_target"})

echo "installed:"; (cd "$prefix" && find . -type f -o -type l | sort | sed 's/^/  /')

echo "== find_package(zem)"
cmake -S "$source/tests/consumer" -B "$work/cmake" "${cmake_args[@]}" >/dev/null
cmake --build "$work/cmake" >/dev/null
"${emulator[@]}" "$work/cmake/consumer"

if [ -n "$toolchain" ]; then
  # A toolchain file that searches packages only inside the target root, as
  # most do, re-roots CMAKE_PREFIX_PATH there; zem_DIR is taken as it is.
  echo "== find_package(zem) through zem_DIR, packages searched only in the target root"
  printf 'include("%s")\nset(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)\n' \
    "$toolchain" >"$work/root-only.cmake"
  cmake -S "$source/tests/consumer" -B "$work/root-only" \
    -Dzem_DIR="$(dirname "$(find "$prefix" -name zemConfig.cmake)")" \
    -DCMAKE_TOOLCHAIN_FILE="$work/root-only.cmake" \
    -DCMAKE_CXX_COMPILER="$cxx" \
    ${cxx_target:+-DCMAKE_CXX_COMPILER_TARGET="$cxx_target"} >/dev/null
  cmake --build "$work/root-only" >/dev/null
  "${emulator[@]}" "$work/root-only/consumer"
fi

echo "== pkg-config zem"
pcdir=$(dirname "$(find "$prefix" -name zem.pc)")
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs zem)
# (ZEM_CXX_FLAGS: the build's own compiler and linker flags, which its
# toolchain file adds, e.g. the LLVM pass's libc++ and lld.)
# shellcheck disable=SC2086
"$cxx" ${cxx_target:+--target="$cxx_target"} ${ZEM_CXX_FLAGS:-} -std=c++17 \
  "$source/tests/consumer/consumer.cc" -o "$work/consumer-pc" $flags
"${emulator[@]}" "$work/consumer-pc"

echo "== zem_add_target_variants with ordinary C++ (tests/consumer/isolation)"
bash "$source/tests/check_isolation.sh" "$source" "$work/isolation" \
  "${cmake_args[@]}" -- "${emulator[@]}"
