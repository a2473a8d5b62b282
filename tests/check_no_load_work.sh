#!/usr/bin/env bash
# Usage: check_no_load_work.sh READELF NM LIBRARY
# The library does no work at load and starts no threads: its initialisation
# array holds only the C runtime's frame_dummy, and it never creates a thread.
set -euo pipefail
readelf=$1 nm=$2 lib=$3
status=0

# [N] .init_array INIT_ARRAY address offset size ...
read -r start size < <("$readelf" -S -W "$lib" |
  sed -n 's/^ *\[ *[0-9]*\] \.init_array  *INIT_ARRAY  *\([0-9a-f]*\) [0-9a-f]* \([0-9a-f]*\).*/\1 \2/p')
start=$((16#$start)) size=$((16#$size))

# Its entries are filled by relative relocations; map each to its function.
while read -r offset _ type addend; do
  [ "$type" = R_AARCH64_RELATIVE ] || continue
  offset=$((16#$offset))
  (( offset >= start && offset < start + size )) || continue
  name=$("$nm" "$lib" | while read -r value kind sym; do
    if [[ $kind == [tT] ]] && (( 16#$value == 16#$addend )); then
      echo "$sym"; break
    fi
  done)
  echo "load-time entry: ${name:-0x$addend}"
  [ "$name" = frame_dummy ] || status=1
done < <("$readelf" -r -W "$lib")

if "$nm" -D --undefined-only "$lib" |
    grep -q -E ' (pthread_create|thrd_create)'; then
  echo "the library creates threads"; status=1
fi
[ $status -eq 0 ] && echo "no load-time work of the library's own, no threads"
exit $status
