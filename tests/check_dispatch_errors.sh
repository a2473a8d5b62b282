#!/usr/bin/env bash
# Usage: check_dispatch_errors.sh CXX SOURCE_DIR [FLAGS...]
# A table declared wrongly must not compile, and the error must say why: one
# syntax-only compilation per mistake, plus one of a correct table.
set -euo pipefail
cxx=$1 src=$2; shift 2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# case name | variants after the signature int(int) | expected message
cases=(
  "correct|V<kTargetFallback, &F>, V<kTargetAdvSimd, &G>, V<kTargetScalable, &F>|"
  "not a target|V<kTargetFallback, &F>, V<0x1000, &G>|must be one of the kTarget constants"
  "two bits|V<kTargetFallback, &F>, V<kTargetAdvSimd + kTargetAdvSimdAes, &G>|must be one of the kTarget constants"
  "fallback last|V<kTargetFallback, &F>, V<kTargetFallbackLast, &G>|must be one of the kTarget constants"
  "two for one target|V<kTargetFallback, &F>, V<kTargetAdvSimd, &F>, V<kTargetAdvSimd, &G>|two variants for one target"
  "no fallback|V<kTargetAdvSimd, &F>|a kTargetFallback variant is required"
  "no variant|int(int)|a kTargetFallback variant is required"
  "other type|V<kTargetFallback, &F>, V<kTargetAdvSimd, &H>|another type than the table's signature"
  "not a variant|V<kTargetFallback, &F>, int|list each variant as zem::Variant"
  "not a function type|int, V<kTargetFallback, &F>|must be a function type"
)
status=0
for c in "${cases[@]}"; do
  IFS='|' read -r name variants message <<<"$c"
  signature="int(int), "
  case "$name" in
    "not a function type") signature="" ;;
    "no variant") signature="" ;;
  esac
  cat >"$dir/case.cc" <<CASE
#include "zem/dispatch.h"
using namespace zem;
template <int64_t t, auto f> using V = Variant<t, f>;
int F(int x) { return x; }
int G(int x) noexcept { return x + 1; }
long H(int x) { return x; }
using Table = DispatchTable<${signature}${variants}>;
int Use(int x) { return Table::Call(x) + static_cast<int>(Table::Target()); }
CASE
  if out=$("$cxx" -std=c++17 -fsyntax-only "$@" -I"$src" "$dir/case.cc" 2>&1); then
    if [ -n "$message" ]; then echo "$name: compiled"; status=1; fi
  elif [ -z "$message" ]; then
    echo "$name: failed to compile"; echo "$out"; status=1
  elif ! grep -qF -- "$message" <<<"$out"; then
    echo "$name: failed without '$message'"; echo "$out"; status=1
  fi
done
[ $status -eq 0 ] && echo "dispatch table mistakes: ${#cases[@]} cases as expected"
exit $status
