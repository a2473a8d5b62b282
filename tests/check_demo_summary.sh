#!/usr/bin/env bash
# Usage: check_demo_summary.sh SOURCE_DIR
# The demo's summary table (tools/demo_summary.py) completes whatever the
# reports hold: a sound report gives its figures, one whose figure is null
# (zem-info writes NaN so), one that lacks a section and a missing file each
# get a row saying what is wrong, and the rows keep the arguments' order.
set -euo pipefail
source=$1
fixtures=$source/tests/demo_summary
table=$(python3 "$source/tools/demo_summary.py" \
  good "$fixtures/good.json" \
  null-figure "$fixtures/null_figure.json" \
  no-dispatch "$fixtures/no_dispatch.json" \
  missing "$fixtures/no_such_report.json")
echo "$table"
expect() {  # LINE PATTERN: line LINE of the table matches PATTERN
  local line
  line=$(sed -n "$1p" <<<"$table")
  grep -Eq -- "$2" <<<"$line" || { echo "line $1 does not match '$2'"; exit 1; }
}
[ "$(wc -l <<<"$table")" -eq 5 ] || { echo "wanted a header and 4 rows"; exit 1; }
expect 1 '^processor +dispatched'
expect 2 '^good +AdvSimdAes +16 +no \(ENOSYS\) +1265\.5 +20247 +AdvSimdAes AdvSimd$'
expect 3 '^null-figure +AdvSimd +16 +1 of 1 +\(null\) +\(null\) +AdvSimd$'
expect 4 "^no-dispatch( +-)+ +\(bad report: no 'dispatch'\)$"
expect 5 '^missing( +-)+ +\(no report: FileNotFoundError\)$'
