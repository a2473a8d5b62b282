#!/usr/bin/env bash
# Usage: check_readme_examples.sh [--vm INIT] [--scratch DIR] PREFIX
#            SOURCE_DIR CXX TOOLCHAIN_FILE CXX_TARGET [EMULATOR...]
# Every program README.md shows (each c++ block with an `int main`, marked
# with the file it is) built from the README's text alone: every block marked
# `<!-- FILE -->` is written to FILE in a scratch tree, and each program is
# built by the CMakeLists.txt the README shows beside it (the program
# DIR/NAME.cc, or DIR/main.cc of project DIR, is the executable NAME, or
# DIR's name), against the zem installed in PREFIX, and run (under the
# emulator as QEMU_CPU=max). Fails when one does not build, ends with
# another status than the README gives, or prints other than the README's
# block `<!-- output of FILE -->` shows (compared as readme_blocks.py says:
# figures with a decimal point vary), and again with NAME=VALUE in the
# environment for each block `<!-- output of FILE with NAME=VALUE -->`. A
# run that does not match is tried up to three times: timing figures on a
# busy machine may fail a measurement.
# With --vm: instead, the programs with a block `<!-- output of FILE in the
# virtual machine -->` run in the machine with a real kernel
# (tools/vm/run.sh with the static INIT, under -icount), once, and each
# prints what that block shows (EMULATOR is not used).
set -euo pipefail
vm_init="" scratch=""
while [ $# -gt 0 ]; do
  case $1 in
    --vm) vm_init=$2; shift 2 ;;
    --scratch) scratch=$2; shift 2 ;;
    *) break ;;
  esac
done
prefix=$1 source=$2 cxx=$3 toolchain=$4 cxx_target=$5; shift 5
emulator=("$@")
readme=$source/README.md
blocks=$source/tests/readme_blocks.py

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake_args=(-DCMAKE_BUILD_TYPE=Release
            -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx"
            "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror"
            ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"}
            ${cxx_target:+-DCMAKE_CXX_COMPILER_TARGET="$cxx_target"})
# The README's files and the programs' builds: with --scratch, in DIR, kept
# between runs, so that a second run (readme_examples_vm after
# readme_examples; ctest never runs them at once) rebuilds only what
# changed; else in this run's own directory.
builds=${scratch:-$work}
mkdir -p "$builds"
shown=$builds/readme
python3 "$blocks" "$readme" extract "$shown"

# The project that builds a shown program, and its executable's name.
project_of() {
  local dir name
  dir=$(dirname "$1") name=$(basename "$1" .cc)
  [ "$name" != main ] || name=$(basename "$dir")
  echo "$dir $name"
}

# check_runs FILE PROGRAM [NAME=VALUE]: runs PROGRAM (with that variable in
# its environment), which must end with the status and print the output the
# README shows for FILE (with NAME=VALUE).
check_runs() {
  local file=$1 program=$2 context=() output expected attempt got problem
  [ $# -lt 3 ] || context=(with "$3")
  output=$(python3 "$blocks" "$readme" output "$file" "${context[@]}")
  expected=${output%%$'\n'*}
  expected=${expected:-0}
  for attempt in 1 2 3; do
    # The braces keep the shell's line about a signal quiet; the
    # emulator's own line about it is not the program's output.
    set +e
    { env "${context[@]:1}" "${emulator[@]}" "$program" </dev/null \
        >"$work/out" 2>&1; } 2>/dev/null
    got=$?
    set -e
    grep -v '^qemu: ' "$work/out" >"$work/output" || true
    problem=""
    [ "$got" -eq "$expected" ] ||
      problem="exit status $got, README.md gives $expected"
    if [ -z "$problem" ] && [ -n "$output" ] &&
       ! python3 "$blocks" "$readme" compare "$file" "$work/output" \
         "${context[@]}"; then
      problem="output differs from README.md's"
    fi
    [ -n "$problem" ] || break
    echo "attempt $attempt of $file${3:+ with $3}: $problem; it printed:"
    cat "$work/output"
  done
  if [ -n "$problem" ]; then
    echo "FAIL $file${3:+ with $3}"; status=1
  else
    echo "ok   $file${3:+ with $3}${output:+ (output as shown)}"
  fi
}

ulimit -c 0  # the abort example leaves no core file
export QEMU_CPU=max
status=0 count=0
while IFS= read -r file; do
  count=$((count + 1))
  read -r project program < <(project_of "$file")
  if [ ! -f "$shown/$project/CMakeLists.txt" ]; then
    echo "FAIL $file: README.md shows no $project/CMakeLists.txt"; status=1
    continue
  fi
  if [ -n "$vm_init" ] &&
     [ -z "$(python3 "$blocks" "$readme" output "$file" vm)" ]; then
    continue
  fi
  dir=$builds/$(echo "$project" | tr / _)
  if ! grep -qxF "$dir" "$work/built" 2>/dev/null; then  # once per run
    echo "$dir" >>"$work/built"
    [ -f "$dir/CMakeCache.txt" ] ||
      cmake -S "$shown/$project" -B "$dir" "${cmake_args[@]}" </dev/null >/dev/null
    if ! cmake --build "$dir" -j2 >"$work/build.log" 2>&1; then
      cat "$work/build.log"; echo "FAIL $project does not build"; status=1
      rm -rf "$dir"; continue  # no program of it runs from an older build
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
  check_runs "$file" "$dir/$program"
  while IFS= read -r assignment; do
    check_runs "$file" "$dir/$program" "$assignment"
  done < <(python3 "$blocks" "$readme" environments "$file")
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
