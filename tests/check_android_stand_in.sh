#!/usr/bin/env bash
# Usage: check_android_stand_in.sh SOURCE_DIR WORK_DIR [EMULATOR...]
# An Android app's native build, one configuration per ABI, through the
# stand-in of the NDK's toolchain file (tools/llvm/android-stand-in.cmake;
# LLVM's tools alone for arm64-v8a), the app tests/consumer/android with zem
# as a subdirectory:
#  - arm64-v8a, API 23, c++_shared: configures without a warning, builds,
#    and its program (the README's SumBytes) runs (under EMULATOR where
#    given);
#  - x86_64: zem says it is built for arm64-v8a only and defines no
#    zem::zem; the app configures without an error, builds and runs (on an
#    x86_64 host) without it;
#  - arm64-v8a with the NDK's defaults (API 21, c++_static): the two
#    warnings, the level and the C++ run-time;
#  - zem alone, arm64-v8a: cross-compiling without an emulator (as with the
#    NDK), neither its tests nor its tools by default.
set -euo pipefail
source=$1 work=$2; shift 2
emulator=("$@")
toolchain=$source/tools/llvm/android-stand-in.cmake
rm -rf "$work"
mkdir -p "$work"
status=0
fail() {
  echo "FAIL: $1"
  [ $# -lt 2 ] || sed 's/^/  | /' "$2"
  status=1
}
# configure NAME SOURCE ABI [ARGS...]: into $work/NAME, the log in
# $work/NAME.log; 0 when it configures.
configure() {
  local name=$1 dir=$2 abi=$3; shift 3
  cmake -S "$dir" -B "$work/$name" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DANDROID_ABI="$abi" "$@" \
    >"$work/$name.log" 2>&1
}
# expect NAME TEXT: the log of NAME holds TEXT (an extended regex; lines
# joined, as CMake wraps its messages).
expect() {
  tr -s ' \n' '  ' <"$work/$1.log" | grep -qE "$2" ||
    fail "$1: no '$2'" "$work/$1.log"
}
quiet() {  # quiet NAME: no warning, no error in the log of NAME
  if grep -qE 'CMake (Warning|Error)' "$work/$1.log"; then
    fail "$1: a warning or an error" "$work/$1.log"
  fi
}
app=$source/tests/consumer/android
shared=(-DANDROID_PLATFORM=android-23 -DANDROID_STL=c++_shared)
with_zem=(-DZEM_SOURCE_DIR="$source")

if configure arm64 "$app" arm64-v8a "${with_zem[@]}" "${shared[@]}"; then
  quiet arm64
  if cmake --build "$work/arm64" -j 2 >"$work/arm64.build" 2>&1; then
    # Android gives programs no run path: the library beside the app.
    if out=$(LD_LIBRARY_PATH=$work/arm64/zem "${emulator[@]}" \
               "$work/arm64/app" 2>&1) && [[ $out == "SumBytes = "* ]]; then
      echo "arm64-v8a: $out"
    else
      fail "arm64-v8a: the app says '$out'"
    fi
  else
    fail "arm64-v8a: the app does not build" "$work/arm64.build"
  fi
else
  fail "arm64-v8a: the app does not configure" "$work/arm64.log"
fi

if configure x86_64 "$app" x86_64 "${with_zem[@]}" "${shared[@]}"; then
  quiet x86_64
  expect x86_64 "zem: not built for ANDROID_ABI x86_64, only for arm64-v8a"
  if ! cmake --build "$work/x86_64" -j 2 >"$work/x86_64.build" 2>&1; then
    fail "x86_64: the app does not build" "$work/x86_64.build"
  elif [ "$(uname -m)" = x86_64 ]; then
    out=$("$work/x86_64/app")
    [ "$out" = "without zem" ] || fail "x86_64: the app says '$out'"
    echo "x86_64: zem skipped, the app built and runs $out"
  else
    echo "x86_64: zem skipped, the app built"
  fi
else
  fail "x86_64: the app does not configure" "$work/x86_64.log"
fi

if configure defaults "$app" arm64-v8a "${with_zem[@]}"; then
  expect defaults "zem: Android API level 21: zem needs 23 or later"
  expect defaults "zem: ANDROID_STL c\+\+_static .* Use -DANDROID_STL=c\+\+_shared"
  echo "arm64-v8a with the NDK's defaults: warned of API level 21 and c++_static"
else
  fail "arm64-v8a, the NDK's defaults: does not configure" "$work/defaults.log"
fi

if configure alone "$source" arm64-v8a "${shared[@]}"; then
  quiet alone
  for option in ZEM_BUILD_TESTS ZEM_BUILD_TOOLS; do
    grep -q "^$option:BOOL=OFF$" "$work/alone/CMakeCache.txt" ||
      fail "zem alone: $option is not OFF" "$work/alone/CMakeCache.txt"
  done
  echo "zem alone, without an emulator: no tests, no tools"
else
  fail "zem alone: does not configure" "$work/alone.log"
fi
exit $status
