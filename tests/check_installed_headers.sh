#!/usr/bin/env bash
# Usage: check_installed_headers.sh PREFIX SOURCE_DIR CXX [FLAGS...]
# The installed headers are the contract. Checks, in the installation in
# PREFIX, that:
#  - include/ holds exactly the public headers, zem/*.h of the source tree
#    (zem/internal/ stays out);
#  - no installed header includes an internal one;
#  - each installed header compiles alone (twice over, for its include
#    guard) in a translation unit of its own, with the installed tree as the
#    only include path and FLAGS;
#  - `namespace internal` appears only in the headers below, and declares
#    there exactly the names listed: the helpers that public templates and
#    inline functions need in the application's translation unit.
set -euo pipefail
prefix=$1 source=$2 cxx=$3; shift 3
flags=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# header | names its `namespace internal` declares | why they are in the header
allowed=(
  "aligned_allocator.h|DestroyElements DestroyCallbackFor PendingPayload|element construction and destruction inside the AllocateAligned and MakeUniqueAligned templates"
  "dispatch.h|kDispatchSlots VariantSlot TargetOfSlot IsVariant HasType SlotTable MakeSlotTable|the DispatchTable template's checks and its constant slot table"
  "dispatch.h|SharedChosenTarget|DispatchTable::Call's load of the mask's address from the global offset table"
  "dispatch.h|kTableEntries LowestBit kChoiceShift ActiveWord DormantWord ChoiceSlot ResolveTableSlot LoadWordForCall TableChoice SuspendedChoice|DispatchTable::Call's narrowing word, its slow path and the choice's functions, which reach a table's word"
  "dispatch.h|TargetCap ForEachVariantInOrder|the ForEachSupportedVariant template's cap, put back also when f throws, and its loop in either order"
  "dispatch.h|DisableTargetsVariable kNamedTargets IsBlank ParseTargetItem kMaxItemWarnings ParseDisabledTargets|the inline DisableTargetsFromEnvironment: the shared object reads no environment, so the parsing is compiled into the application"
  "variant_comparison.h|UserModeEmulation DistinctInputs CountedMeasure MeasureKeepingRecords JoinInputs FasterBeyondErrors|the MeasureVariants template, which measures in the application's code, and the rule of its verdicts, which Tune shares"
  "variant_comparison_text.h|AppendFormat UseDecimalPoint AppendFixed AppendFigure AppendJsonNumber RowNames FastestGroups|the inline text and JSON of VariantComparison, whose standard containers the shared object's interface never takes"
  "variant_tuning.h|kMeasureAttempts kPreciseEnough MeasurePass MergedFigure MergeFigures MergePasses WeighFigures TuningDecision BeatenAt DecideChoice|the header-only Tune's measurement and decision, which hold standard containers"
  "variant_tuning_text.h|OutcomeName|the inline text and JSON of TuningResult"
)

status=0
fail() {
  echo "FAIL: $*"
  status=1
}

include=$prefix/include

# Exactly the public headers.
(cd "$include" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$work/installed"
(cd "$source" && printf '%s\n' zem/*.h | sort) >"$work/public"
if ! diff "$work/public" "$work/installed" >"$work/diff"; then
  fail "installed headers differ from zem/*.h ('<' missing, '>' extra):"
  cat "$work/diff"
fi
[[ -e $include/zem/internal ]] && fail "include/zem/internal is installed"

# Names declared at the top level of each `namespace internal { ... }` block
# (clang-format keeps top-level declarations at column 0), one per line.
internal_names() {
  awk '
    /^namespace internal \{/ { inside = 1; depth = 0; next }
    inside && depth == 0 && /^}  \/\/ namespace internal/ { inside = 0; next }
    !inside { next }
    {
      line = $0
      sub(/\/\/.*/, "", line)
      if (depth == 0 && line ~ /^[A-Za-z_]/ &&
          line !~ /^(template|static_assert)/) {
        name = ""
        if (match(line, /^(struct|class|union|enum class|enum) [A-Za-z_][A-Za-z_0-9]*/)) {
          name = substr(line, RSTART, RLENGTH); sub(/.* /, "", name)
        } else if (match(line, /^using [A-Za-z_][A-Za-z_0-9]*/)) {
          name = substr(line, RSTART + 6, RLENGTH - 6)
        } else {
          # The identifier before the first "(" or " =", else before ";",
          # "[" or "{".
          p = index(line, "("); q = index(line, " =")
          cut = (p && (!q || p < q)) ? p : q
          prefix = cut ? substr(line, 1, cut - 1) : line
          if (!cut) sub(/[;[{].*/, "", prefix)
          sub(/ *__attribute__$/, "", prefix)
          if (match(prefix, /[A-Za-z_][A-Za-z_0-9]* *$/)) {
            name = substr(prefix, RSTART, RLENGTH); sub(/ +$/, "", name)
          }
        }
        print (name == "" ? "?unparsed: " line : name)
      }
      opened = gsub(/\{/, "{", line); closed = gsub(/\}/, "}", line)
      depth += opened - closed
    }' "$1" | sort -u
}

while read -r header; do
  file=$include/$header
  base=${header#zem/}

  if lines=$(grep -n '#include *"zem/internal/' "$file"); then
    fail "$header includes an internal header:"
    echo "$lines"
  fi

  printf '#include "%s"\n#include "%s"\n' "$header" "$header" >"$work/tu.cc"
  if ! (cd "$work" && "$cxx" -std=c++17 "${flags[@]}" -fsyntax-only \
          -I"$include" tu.cc) 2>"$work/errors"; then
    fail "$header does not compile alone from the installed tree:"
    head -20 "$work/errors"
  fi

  allowed_names=""
  for entry in "${allowed[@]}"; do
    IFS='|' read -r h names _ <<<"$entry"
    [[ $h == "$base" ]] && allowed_names+=" $names"
  done
  if [[ -z $allowed_names ]]; then
    if lines=$(grep -n 'namespace internal' "$file"); then
      fail "$header mentions namespace internal:"
      echo "$lines"
    fi
    continue
  fi
  internal_names "$file" >"$work/declared"
  tr ' ' '\n' <<<"$allowed_names" | sed '/^$/d' | sort -u >"$work/allowed"
  extra=$(comm -23 "$work/declared" "$work/allowed")
  gone=$(comm -13 "$work/declared" "$work/allowed")
  [[ -n $extra ]] &&
    fail "$header declares in namespace internal what no public template needs:" \
      "${extra//$'\n'/ }"
  [[ -n $gone ]] &&
    fail "$header no longer declares these allowed names (narrow the list):" \
      "${gone//$'\n'/ }"
done <"$work/installed"

checked=$(wc -l <"$work/installed")
if [[ $status -eq 0 ]]; then
  echo "ok: $checked installed headers, each compiled alone; internal helpers only where listed"
fi
exit $status
