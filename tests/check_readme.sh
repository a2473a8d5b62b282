#!/usr/bin/env bash
# Usage: check_readme.sh SOURCE_DIR
# The README shows the outside-consumer example, the example programs with
# their CMakeLists.txt and the target-flag table; all must be this
# repository's files, which the tests also build:
# - every file of tests/consumer/sum_bytes/ and examples/readme/ appears in
#   README.md verbatim, as the fenced block after the line `<!-- FILE -->`
#   (FILE relative to the source directory), and README.md shows no other
#   file;
# - every c++ block with an `int main` is one of those files, so that
#   readme_examples builds it from the README and runs it;
# - every row of the table in cmake/zemTargetVariants.cmake appears as a line
#   of README.md.
set -euo pipefail
source=$1
readme=$source/README.md
status=0

shown_files=()
for file in "$source"/tests/consumer/sum_bytes/* "$source"/examples/readme/*; do
  rel=${file#"$source"/}
  shown_files+=("$rel")
  if ! grep -qxF "<!-- $rel -->" "$readme"; then
    echo "README.md does not show $rel"
    status=1
    continue
  fi
  # The lines between the opening and closing fence after the marker.
  shown=$(awk -v marker="<!-- $rel -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }' "$readme")
  if ! diff -u "$file" <(printf '%s\n' "$shown") >/dev/null; then
    echo "README.md shows a different $rel:"
    diff -u "$file" <(printf '%s\n' "$shown") || true
    status=1
  fi
done

while IFS= read -r marker; do
  case " ${shown_files[*]} " in
    *" $marker "*) ;;
    *) echo "README.md shows a file that is not among the tested ones: $marker"
       status=1 ;;
  esac
done < <(python3 "$source/tests/readme_blocks.py" "$readme" files)

mains=0
while IFS= read -r marker; do
  mains=$((mains + 1))
  case " ${shown_files[*]} " in
    *" $marker "*) ;;
    *) echo "README.md has a program not among the tested files: $marker"
       status=1 ;;
  esac
done < <(python3 "$source/tests/readme_blocks.py" "$readme" mains)
programs=$(cd "$source" && grep -l "int main" "${shown_files[@]}" | wc -l)
[ "$mains" -eq "$programs" ] ||
  { echo "README.md shows $mains programs, the tested files hold $programs"; status=1; }

rows=$(cmake -DZEM_PRINT_TARGET_TABLE=ON \
  -P "$source/cmake/zemTargetVariants.cmake" 2>&1)
[ "$(printf '%s\n' "$rows" | grep -c '^| ')" -eq 9 ] ||
  { echo "expected nine table rows, got:"; echo "$rows"; status=1; }
while IFS= read -r row; do
  grep -qxF "$row" "$readme" || { echo "README.md lacks the row: $row"; status=1; }
done <<<"$rows"

[ $status -eq 0 ] && echo "README.md matches the examples ($mains programs) and the flag table"
exit $status
