#!/usr/bin/env bash
# Usage: check_install.sh BUILD_DIR SOURCE_DIR CXX TOOLCHAIN_FILE [EMULATOR...]
# Installs the build into a scratch prefix, then builds and runs an outside
# consumer against it: through find_package (with CMAKE_PREFIX_PATH, and,
# cross-compiling, with zem_DIR under a toolchain file that searches packages
# only in the target root) and through pkg-config; then the README's
# dispatch example (tests/consumer/sum_bytes), through find_package and
# zem_add_target_variants.
set -euo pipefail
build=$1 source=$2 cxx=$3 toolchain=$4; shift 4
emulator=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
echo "installed:"; (cd "$prefix" && find . -type f -o -type l | sort | sed 's/^/  /')

echo "== find_package(zem)"
cmake -S "$source/tests/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} >/dev/null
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
    -DCMAKE_TOOLCHAIN_FILE="$work/root-only.cmake" >/dev/null
  cmake --build "$work/root-only" >/dev/null
  "${emulator[@]}" "$work/root-only/consumer"
fi

echo "== pkg-config zem"
pcdir=$(dirname "$(find "$prefix" -name zem.pc)")
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs zem)
# shellcheck disable=SC2086
"$cxx" -std=c++17 "$source/tests/consumer/consumer.cc" -o "$work/consumer-pc" $flags
"${emulator[@]}" "$work/consumer-pc"

echo "== zem_add_target_variants (tests/consumer/sum_bytes)"
cmake -S "$source/tests/consumer/sum_bytes" -B "$work/variants" \
  -DCMAKE_PREFIX_PATH="$prefix" \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} >/dev/null
cmake --build "$work/variants" >/dev/null
"${emulator[@]}" "$work/variants/sum_bytes"
ZEM_DISABLE_TARGETS=AdvSimd "${emulator[@]}" "$work/variants/sum_bytes" |
  tee "$work/capped"
grep -q "through target 0x2000000000000000 " "$work/capped"
