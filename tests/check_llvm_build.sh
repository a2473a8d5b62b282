#!/usr/bin/env bash
# Usage: check_llvm_build.sh BUILD_DIR READELF PROGRAM...
# The LLVM pass (tools/llvm/aarch64-linux-llvm.cmake) used LLVM's tools
# alone: no GNU binutils on the path it runs with (make test gives it the
# PATH of tools/llvm/path.sh), LLVM's tools in its configuration and for the
# variants' relocatable links, and every program and shared object the build
# made (in BUILD_DIR, its tests/ and examples/; not the trees that tests
# build) linked by lld, none with GCC's C++ library; each PROGRAM (the
# library, zem-info, the examples, the tests) among them and on libc++.
set -euo pipefail
build=$1 readelf=$2; shift 2
status=0
fail() { echo "FAIL: $*"; status=1; }

for tool in ld ld.bfd ld.gold as objcopy objdump nm ar ranlib readelf strip \
            aarch64-linux-gnu-ld aarch64-linux-gnu-as aarch64-linux-gnu-objcopy \
            aarch64-linux-gnu-nm aarch64-linux-gnu-objdump; do
  if found=$(command -v "$tool"); then
    fail "GNU binutils on the path: $found (run under tools/llvm/path.sh's PATH)"
  fi
done

for variable in CMAKE_LINKER CMAKE_AR CMAKE_RANLIB CMAKE_NM CMAKE_OBJCOPY \
                CMAKE_OBJDUMP CMAKE_READELF CMAKE_STRIP; do
  value=$(sed -n "s/^$variable:[A-Z]*=//p" "$build/CMakeCache.txt")
  [[ $(basename "$value") =~ ^(ld\.lld|llvm-[a-z]+)(-[0-9]+)?$ ]] ||
    fail "$variable is $value"
done

linkers=$(grep -rhoE --include=build.make --include='*.ninja' \
  -e '-DLINKER=[^ ]+' "$build" | sort -u)
[ -n "$linkers" ] || fail "no variant step in $build"
while read -r linker; do
  [[ $(basename "${linker#-DLINKER=}") =~ ^ld\.lld(-[0-9]+)?$ ]] ||
    fail "a variant step links with ${linker#-DLINKER=}"
done <<<"$linkers"

linked=0
while read -r file; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  type=$("$readelf" -h "$file" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
  [[ $type == EXEC || $type == DYN ]] || continue
  linked=$((linked + 1))
  "$readelf" -p .comment "$file" 2>/dev/null | grep -q 'Linker: .*LLD' ||
    fail "$file was not linked by lld"
  if "$readelf" -d "$file" | grep -q 'NEEDED.*libstdc++'; then
    fail "$file needs libstdc++"
  fi
done < <(find "$build" "$build/tests" "$build/examples" -maxdepth 1 -type f \
           \( -perm -u+x -o -name '*.so' \))
for program in "$@"; do
  if [ ! -e "$program" ]; then
    fail "$program was not built"
  elif ! "$readelf" -d "$program" | grep -q 'NEEDED.*libc++\.so'; then
    fail "$program does not use libc++"
  fi
done
[ $status -eq 0 ] &&
  echo "LLVM's tools alone: $linked programs and shared objects linked by lld, on libc++"
exit $status
