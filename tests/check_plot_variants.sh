#!/usr/bin/env bash
# Usage: check_plot_variants.sh PREFIX PROGRAM [EMULATOR...]
# zem-plot-variants as the package installs it into PREFIX/bin, found on the
# PATH, on the comparisons that variant_comparison_test (PROGRAM, run under
# EMULATOR) builds by hand and prints:
#  - check accepts each, with the verdicts the test states, and rejects
#    edits that claim a fastest variant where one is unmeasured, hide an
#    unmeasured variant, break a tie or claim a verdict;
#  - plot draws a variant's failed cells as gaps in its line, with bars of
#    three standard errors; refuses input 0 per element and draws it per
#    call; refuses a comparison without figures;
#  - without matplotlib, plot says so (exit status 2, no traceback).
# The drawing goes through a stand-in for matplotlib that records the calls.
set -euo pipefail
prefix=$1 program=$2; shift 2
emulator=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH=$prefix/bin:$PATH
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

if ! command -v zem-plot-variants >/dev/null; then
  echo "FAIL: no zem-plot-variants on the PATH from $prefix/bin"
  exit 1
fi
log=$work/log
"${emulator[@]}" "$program" --gtest_color=no \
  --gtest_filter='VariantComparisonResult.*:MeasureVariantsTest.ConfigurationUnchanged-*TwoByte*' \
  >"$log" 2>&1 || { cat "$log"; exit 1; }

# accepted NAME [EXPECTATIONS...]
accepted() {
  zem-plot-variants check "$log" "$@" || fail "check $*"
}
accepted known --dispatched Scalable --not-fastest 16 --emulated no --alike no
accepted complete --complete --not-fastest ''
accepted ties --complete --not-fastest ''
accepted unresolved_cell --not-fastest ''
accepted partial_set --not-fastest 64
accepted alike_instructions --alike yes --emulated yes --counted
accepted alike_ticks --alike yes --ticks-only
accepted distinct_instructions --alike no --complete
accepted nothing_measured
accepted empty --rows AdvSimdDotBf16,Fallback

# Edits of a comparison's JSON, each printed after `json NAME` into LOG:
# edit LOG SOURCE NAME KEY INDEX VALUE...
edits=$work/edits
python3 - "$log" "$edits" <<'EOF'
import json, sys
text = open(sys.argv[1]).read().splitlines()
def comparison(name):
    start = next(i for i, l in enumerate(text) if l.endswith("json " + name))
    body = []
    for l in text[start + 1:]:
        body.append(l)
        if l == "}":
            return json.loads("\n".join(body))
out = open(sys.argv[2], "w")
for name, source, key, index, value in [
    ("claims_fastest", "known", "fastest", 2, ["Scalable"]),
    ("hides_unmeasured", "known", "not_measured", 1, []),
    ("breaks_tie", "known", "fastest_measured", 1, ["AdvSimd"]),
    ("claims_verdict", "known", "dispatched_fastest", 1, True),
    ("hides_alike", "alike_ticks", "variants_alike", None, False),
    ("zero", "complete", "inputs", 0, 0),
]:
    c = comparison(source)
    if index is None:
        c[key] = value
    else:
        c[key][index] = value
    out.write("json %s\n%s\n" % (name, json.dumps(c, indent=2)))
EOF
for name in claims_fastest hides_unmeasured breaks_tie claims_verdict \
            hides_alike; do
  if zem-plot-variants check "$edits" "$name" >"$work/out"; then
    fail "check accepted $name"
  else
    echo "$name: rejected: $(cat "$work/out")"
  fi
done

# The stand-in: savefig writes the axes' calls, as JSON, to the file named.
mkdir -p "$work/stub/matplotlib" "$work/missing/matplotlib"
cat >"$work/stub/matplotlib/__init__.py" <<'EOF'
def use(backend):
    pass
EOF
cat >"$work/stub/matplotlib/pyplot.py" <<'EOF'
import json
class Axes:
    def __init__(self):
        self.calls = []
    def __getattr__(self, name):
        return lambda *args, **kwargs: self.calls.append(
            {"call": name, "args": list(args), "kwargs": kwargs})
class Figure:
    def __init__(self, axes):
        self.axes = axes
    def tight_layout(self):
        pass
    def savefig(self, path, **kwargs):
        json.dump(self.axes.calls, open(path, "w"))
def subplots(**kwargs):
    axes = Axes()
    return Figure(axes), axes
EOF
echo 'raise ImportError("No module named matplotlib")' \
  >"$work/missing/matplotlib/__init__.py"

# drawn LOG NAME RECORD [OPTIONS...]: plot through the stand-in.
drawn() {
  local from=$1 name=$2 record=$3; shift 3
  PYTHONPATH=$work/stub zem-plot-variants plot "$from" "$name" "$record" "$@" \
    >"$work/out" 2>&1 || { fail "plot $name $*"; cat "$work/out"; }
}
drawn "$log" unresolved_cell "$work/gaps.json"
drawn "$edits" zero "$work/zero.json" --per-call
python3 - "$work/gaps.json" "$work/zero.json" <<'EOF' || status=1
import json, math, sys
gaps = json.load(open(sys.argv[1]))
bars = [c for c in gaps if c["call"] == "errorbar"]
labels = [b["kwargs"]["label"] for b in bars]
faults = []
if labels != ["AdvSimdAes (dispatched)", "AdvSimd", "Fallback"]:
    faults.append("lines %s" % labels)
else:
    # AdvSimdAes: 10 ticks at 8 (error 1/1024), no figure at 64; in ticks
    # per element (the comparison has no clock rate).
    xs, ys = bars[0]["args"]
    yerr = bars[0]["kwargs"]["yerr"]
    if xs != [8, 64] or not math.isclose(ys[0], 10 / 8) or \
            not math.isnan(ys[1]):
        faults.append("AdvSimdAes's points %s %s: no gap at 64" % (xs, ys))
    if not math.isclose(yerr[0], 3 * ys[0] / 1024) or not math.isnan(yerr[1]):
        faults.append("AdvSimdAes's error bars %s" % yerr)
zero = json.load(open(sys.argv[2]))
scales = [c["args"][0] for c in zero if c["call"] == "set_xscale"]
points = [c["args"][0] for c in zero if c["call"] == "errorbar"]
if scales != ["symlog"] or any(p != [0, 64] for p in points) or not points:
    faults.append("input 0 per call: scale %s, points at %s" % (scales, points))
for f in faults:
    print("FAIL: plot: " + f)
if not faults:
    print("plot: gaps where a figure failed, error bars, input 0 per call")
sys.exit(1 if faults else 0)
EOF

# Refused, saying why.
if PYTHONPATH=$work/stub zem-plot-variants plot "$edits" zero "$work/x.png" \
    >"$work/out" 2>&1; then
  fail "plot drew input 0 per element"
elif ! grep -q "input 0 has no time per element" "$work/out"; then
  fail "plot refused input 0 without saying why: $(cat "$work/out")"
fi
if PYTHONPATH=$work/stub zem-plot-variants plot "$log" nothing_measured \
    "$work/x.png" >"$work/out" 2>&1; then
  fail "plot drew a comparison without figures"
elif ! grep -q "nothing was measured" "$work/out"; then
  fail "plot refused nothing_measured without saying why: $(cat "$work/out")"
fi
# Without matplotlib: a message, not a traceback.
missing=0
PYTHONPATH=$work/missing zem-plot-variants plot "$log" known "$work/x.png" \
  >"$work/out" 2>&1 || missing=$?
if [ $missing -ne 2 ] || grep -q Traceback "$work/out" ||
    ! grep -q "needs matplotlib (Debian: python3-matplotlib)" "$work/out"; then
  fail "plot without matplotlib (status $missing): $(cat "$work/out")"
else
  echo "without matplotlib: $(cat "$work/out")"
fi
[ $status -eq 0 ] && echo "zem-plot-variants: every check and drawing as expected"
exit $status
