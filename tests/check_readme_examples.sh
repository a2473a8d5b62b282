#!/usr/bin/env bash
# Usage: check_readme_examples.sh [--vm INIT] BUILD_DIR SOURCE_DIR CXX
#                                 TOOLCHAIN_FILE CXX_TARGET [EMULATOR...]
# Every program README.md shows (each c++ block with an `int main`, marked
# with the file it is; check_readme.sh checks the text) built against the
# build installed into a scratch prefix, through find_package, and run (under
# the emulator as QEMU_CPU=max). Fails when one does not build, ends with
# another status than the README gives, or prints other than the README's
# block `<!-- output of FILE -->` shows (compared as readme_blocks.py says:
# figures with a decimal point vary). A run that does not match is tried up
# to three times: timing figures on a busy machine may fail a measurement.
# With --vm: instead, the programs with a block `<!-- output of FILE in the
# virtual machine -->` run in the machine with a real kernel
# (tools/vm/run.sh with the static INIT, under -icount), once, and each
# prints what that block shows.
set -euo pipefail
vm_init=""
if [ "$1" = --vm ]; then vm_init=$2; shift 2; fi
build=$1 source=$2 cxx=$3 toolchain=$4 cxx_target=$5; shift 5
emulator=("$@")
readme=$source/README.md
blocks=$source/tests/readme_blocks.py

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake_args=(-DCMAKE_BUILD_TYPE=Release
            -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx"
            "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror"
            ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"}
            ${cxx_target:+-DCMAKE_CXX_COMPILER_TARGET="$cxx_target"})
cmake --install "$build" --prefix "$prefix" >/dev/null

# The project that builds a shown file, and its program's name.
project_of() {
  case $1 in
    examples/readme/*.cc | examples/count_dot_i8.cc)
      echo "examples/readme $(basename "$1" .cc)" ;;
    tests/consumer/*/*.cc)
      local dir; dir=$(dirname "$1"); echo "$dir $(basename "$dir")" ;;
    *) echo "- -" ;;
  esac
}

ulimit -c 0  # the abort example leaves no core file
export QEMU_CPU=max
status=0 count=0
while IFS= read -r file; do
  count=$((count + 1))
  read -r project program < <(project_of "$file")
  if [ "$project" = - ]; then
    echo "FAIL $file: no project builds it"; status=1; continue
  fi
  if [ -n "$vm_init" ] &&
     [ -z "$(python3 "$blocks" "$readme" output "$file" vm)" ]; then
    continue
  fi
  dir=$work/$(echo "$project" | tr / _)
  if [ ! -d "$dir" ]; then
    cmake -S "$source/$project" -B "$dir" "${cmake_args[@]}" </dev/null >/dev/null
    if ! cmake --build "$dir" -j2 >"$dir.log" 2>&1; then
      cat "$dir.log"; echo "FAIL $project does not build"; status=1; continue
    fi
  fi
  if [ ! -x "$dir/$program" ]; then
    echo "FAIL $file: $project builds no program $program"; status=1; continue
  fi
  if [ -n "$vm_init" ]; then
    echo "$dir/$program" >>"$work/vm-list"
    echo "$file" >>"$work/vm-files"
    continue
  fi
  shown=$(python3 "$blocks" "$readme" output "$file")
  expected=${shown%%$'\n'*}
  expected=${expected:-0}
  for attempt in 1 2 3; do
    # The braces keep the shell's line about a signal quiet; the
    # emulator's own line about it is not the program's output.
    set +e
    { "${emulator[@]}" "$dir/$program" </dev/null >"$work/out" 2>&1; } 2>/dev/null
    got=$?
    set -e
    grep -v '^qemu: ' "$work/out" >"$work/output" || true
    problem=""
    [ "$got" -eq "$expected" ] ||
      problem="exit status $got, README.md gives $expected"
    if [ -z "$problem" ] && [ -n "$shown" ] &&
       ! python3 "$blocks" "$readme" compare "$file" "$work/output"; then
      problem="output differs from README.md's"
    fi
    [ -n "$problem" ] || break
    echo "attempt $attempt of $file: $problem; it printed:"; cat "$work/output"
  done
  if [ -n "$problem" ]; then
    echo "FAIL $file"; status=1
  else
    echo "ok   $file${shown:+ (output as shown)}"
  fi
done < <(python3 "$blocks" "$readme" mains)
[ "$count" -gt 0 ] || { echo "FAIL: no program found in README.md"; status=1; }

if [ -n "$vm_init" ]; then
  [ -s "$work/vm-list" ] ||
    { echo "FAIL: README.md shows no output of the virtual machine"; exit 1; }
  # The console shows each program's output between init's lines
  # "zem-vm: run /bin/NAME" and "zem-vm: /bin/NAME exit status N ...".
  # (run.sh's own status is the first program's that is not 0.)
  bash "$source/tools/vm/run.sh" "$vm_init" --list "$work/vm-list" \
    </dev/null >"$work/console" 2>&1 || true
  while IFS= read -r file; do
    read -r project program < <(project_of "$file")
    sed -n "\\|^zem-vm: run /bin/$program\$|,\\|^zem-vm: /bin/$program exit status|p" \
      "$work/console" | sed '1d;$d' >"$work/output"
    expected=$(python3 "$blocks" "$readme" output "$file" vm)
    expected=${expected%%$'\n'*}
    if ! grep -q "^zem-vm: /bin/$program exit status $expected " "$work/console"; then
      echo "FAIL $file in the virtual machine: not exit status $expected"; status=1
    elif ! python3 "$blocks" "$readme" compare "$file" "$work/output" vm; then
      echo "FAIL $file in the virtual machine: output differs from README.md's:"
      cat "$work/output"; status=1
    else
      echo "ok   $file in the virtual machine (output as shown)"
    fi
  done <"$work/vm-files"
  [ $status -eq 0 ] || { echo "the machine's console:"; cat "$work/console"; }
  exit $status
fi
echo "$count programs of README.md built and run"
exit $status
