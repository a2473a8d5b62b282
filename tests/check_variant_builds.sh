#!/usr/bin/env bash
# Usage: check_variant_builds.sh PREFIX SOURCE_DIR CXX TOOLCHAIN_FILE
#                                CXX_TARGET [EMULATOR...]
# Builds tests/consumer/cases against the zem installed in PREFIX with the
# build's compiler CXX (and CXX_TARGET, Clang's target, if not empty; C with
# the C compiler of the same family, which the installed copy of
# TOOLCHAIN_FILE chooses and tells the target), one configure for every
# case, and checks that
#  - a program that asks for C++14, and libraries that name no standard,
#    build: their variants get zem::zem's C++17;
#  - two static libraries whose variants have the same names do not link,
#    the linker naming the kernel; two shared ones each run their own
#    kernel, and so does a library whose variants are nested in a namespace
#    of its own;
#  - variants that define a function outside their namespace build with a
#    warning naming it, once for all variants, and run;
#  - variant sources that compile to no object stop the build, saying so;
#  - a C kernel's variants build and run, with that one warning about its
#    function;
#  - a variant's own -march=armv8.2-a+aes+dotprod on the AES target warns,
#    naming the features and how to silence it; a variant whose extra
#    feature the program says it checks does not, nor do the targets' own
#    flags;
#  - the C kernel in a project that does not enable C stops the configure,
#    saying so (CMake would leave the C source out);
#  - a C++ standard set on the program after the call reaches its variants;
#  - two calls on one program build, each call's kernels running;
#  - an OBJECT library stops the configure, saying why;
#  - with Ninja Multi-Config, each configuration links its own variants
#    (Debug's at -O0, Release's at -O2).
set -euo pipefail
prefix=$1 source=$2 cxx=$3 toolchain=$4 cxx_target=$5; shift 5
emulator=("$@")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The installed copy of the package's toolchain file, which applications
# take (another, the LLVM pass's, is taken as it is).
if [ -n "$toolchain" ] && [ "$(dirname "$toolchain")" = "$source/cmake" ]; then
  toolchain=$(find "$prefix" -name "$(basename "$toolchain")")
  [ -n "$toolchain" ] || { echo "FAIL: the toolchain file is not installed"; exit 1; }
fi
# configure DIR LOG [OPTIONS...]: the cases, as this build's compiler builds
# them.
configure() {
  local dir=$1 log=$2; shift 2
  cmake -S "$source/tests/consumer/cases" -B "$dir" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
    ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
    ${cxx_target:+-DCMAKE_CXX_COMPILER_TARGET="$cxx_target"} "$@" \
    >"$log" 2>&1
}
configure "$work" "$work/configure.log" -DCMAKE_BUILD_TYPE=Release ||
  { cat "$work/configure.log"; exit 1; }

status=0
fail() {
  echo "FAIL: $1"
  [ $# -lt 2 ] || sed 's/^/  | /' "$2"
  status=1
}
# build TARGET...: 0 when the targets build; the output in $work/build.log.
build() {
  cmake --build "$work" -j 2 --target "$@" >"$work/build.log" 2>&1
}
# expect LOG TEXT DESCRIPTION: LOG must hold TEXT (an extended regex; the
# log's lines and blanks are joined into single blanks, as messages wrap).
expect() {
  tr -s ' \n' '  ' <"$1" | grep -qE "$2" || { fail "$3: no '$2'" "$1"; return 1; }
}

# run PROGRAM [DIR]: runs DIR/PROGRAM (DIR: $work), showing its output.
run() {
  local dir=${2:-$work}
  local name=$1${2:+ (${dir##*/})}
  if "${emulator[@]}" "$dir/$1" >"$work/run.log" 2>&1; then
    echo "$name: $(cat "$work/run.log")"
  else
    fail "$name" "$work/run.log"
  fi
}

# report TARGET: the warnings of TARGET's variants, which the build printed
# (where parallel jobs may interleave their lines) and wrote.
report() {
  cat "$work"/zem_variants/"$1"_*.report
}

if build program; then
  report program >"$work/program.warnings"
  expect "$work/program.warnings" \
    "the variants of program \(AdvSimd, Fallback\) define 1 function\(s\) outside their namespaces N_<name>, made private to each variant: cases_helper If" \
    "the function outside the variant's namespace" || true
  run program
else
  fail "building program" "$work/build.log"
fi

if build two_shared two_nested; then
  run two_shared
  run two_nested
else
  fail "building two_shared and two_nested" "$work/build.log"
fi

# The static libraries: the linker names a kernel defined in both.
if build two_static; then
  fail "two_static linked"
  "${emulator[@]}" "$work/two_static" || true
else
  # GNU ld: multiple definition of `...'; lld: duplicate symbol: ...
  expect "$work/build.log" \
    "(multiple definition of .|duplicate symbol: )N_Fallback::Kernel\(\)" \
    "two_static" &&
    echo "two_static: $(grep -m1 -oE '(multiple definition of|duplicate symbol:) [^;]*' "$work/build.log")"
fi

if build headers_only; then
  fail "headers_only built"
else
  expect "$work/build.log" \
    "none of the SOURCES of the Fallback variant of headers_only \(kernel.h\) compiles to an object" \
    "headers_only" &&
    echo "headers_only: stopped, saying its sources compile to no object"
fi

# The C kernel: its compiler, and two warnings: its function, private to
# each variant; the AES variant's options (the AdvSimd variant's extra
# feature is checked, the other variants have their targets' flags).
c_compiler=$(sed -n 's/^set(CMAKE_C_COMPILER_ID "\(.*\)")$/\1/p' \
  "$work"/CMakeFiles/*/CMakeCCompiler.cmake)
cxx_compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER_ID "\(.*\)")$/\1/p' \
  "$work"/CMakeFiles/*/CMakeCXXCompiler.cmake)
if [ -n "$toolchain" ] && [ "$c_compiler" != "$cxx_compiler" ]; then
  fail "the toolchain file chose $c_compiler for C beside $cxx_compiler for C++"
fi
if build c_checksum; then
  report c_checksum >"$work/c_checksum.warnings"
  [ "$(grep -c "^zem_add_target_variants:" "$work/c_checksum.warnings")" -eq 2 ] ||
    fail "c_checksum: not two warnings" "$work/c_checksum.warnings"
  expect "$work/c_checksum.warnings" \
    "the variants of c_checksum \(Scalable2, AdvSimdAes, AdvSimd, Fallback\) define 1 function\(s\) outside their namespaces N_<name>, made private to each variant: checksum_crc32 If" \
    "c_checksum's C function" &&
    echo "c_checksum: the C kernel compiled by $c_compiler; its function named once"
  expect "$work/c_checksum.warnings" \
    "the AdvSimdAes variant of c_checksum is compiled with options that enable instructions detection does not check for AdvSimdAes \(feature macros its target's flags do not define\): ATOMICS, CRC32, DOTPROD, QRDMX\. .* set_property\(TARGET c_checksum_AdvSimdAes APPEND PROPERTY ZEM_CHECKED_FEATURES ATOMICS CRC32 DOTPROD QRDMX\)" \
    "the AES variant's options" &&
    echo "c_checksum: the AdvSimdAes variant's options enable ATOMICS, CRC32, DOTPROD, QRDMX"
  run c_checksum
else
  fail "building c_checksum" "$work/build.log"
fi
if configure "$work/without_c" "$work/without_c.log" -DCMAKE_BUILD_TYPE=Release \
  -DWITHOUT_C=ON; then
  fail "configured c_checksum without C"
else
  expect "$work/without_c.log" \
    "zem_add_target_variants\(c_checksum\): sources in C, which the project does not enable" \
    "c_checksum without C" &&
    echo "c_checksum without C: the configure stopped, saying C is not enabled"
fi

if build standard_after two_calls; then
  run standard_after
  run two_calls
else
  fail "building standard_after and two_calls" "$work/build.log"
fi

if configure "$work/object" "$work/object.log" -DZEM_CASE_OBJECT_LIBRARY=ON; then
  fail "the OBJECT library configured"
else
  expect "$work/object.log" \
    "zem_add_target_variants\(object_kernels\): 'object_kernels' is an OBJECT library, whose users take only the objects it compiles itself" \
    "the OBJECT library" &&
    echo "object_kernels: stopped, saying an OBJECT library cannot carry the variants"
fi

# Each configuration's variants, with that configuration's flags: both
# configurations in one build, and then one of them again, which finds
# nothing to do (its variants are its own).
multi=$work/multi
if ! configure "$multi" "$work/multi.log" -G "Ninja Multi-Config" \
    "-DCMAKE_CONFIGURATION_TYPES=Debug;Release" -DCMAKE_CROSS_CONFIGS=all \
    -DCMAKE_DEFAULT_CONFIGS=all -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
    -DCMAKE_CXX_FLAGS_RELEASE=-O2; then
  fail "configuring for Ninja Multi-Config" "$work/multi.log"
elif ! cmake --build "$multi" -j 2 --target compiled_configurations \
    >"$work/build.log" 2>&1; then
  fail "building compiled_configurations (Debug and Release)" "$work/build.log"
else
  run compiled_configurations "$multi/Debug"
  run compiled_configurations "$multi/Release"
  cmake --build "$multi" --config Debug --target compiled_configurations \
    >"$work/build.log" 2>&1
  expect "$work/build.log" "no work to do" "building Debug again" || true
fi
exit $status
