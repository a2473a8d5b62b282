#!/usr/bin/env python3
"""Checks and draws the JSON of zem::VariantComparison (zem/variant_comparison.h).

Installed as zem-plot-variants (tools/plot_variants.py in the source tree).

Usage: zem-plot-variants check LOG NAME [--dispatched T] [--rows T,T,...]
                                        [--counted | --ticks-only] [--complete]
                                        [--not-fastest N,N,...]
                                        [--emulated yes|no] [--alike yes|no]
         Finds the comparison NAME in LOG (the JSON object that follows a
         line ending in `json NAME`) and checks it: its form, and that its
         derived figures (speed against the fallback, the variants not
         measured, the fastest within the errors per input where every
         variant was measured and among those measured, the dispatched
         variant's verdict, the inputs where another variant beats it by
         more than three of both figures' standard errors, whether the
         variants measured alike) follow from its records; then the
         expectations given (--complete: every variant measured at every
         input). Exit status 1 with the reasons when it fails.
       zem-plot-variants plot LOG NAME PNG [--title TEXT] [--per-call]
         Checks it as above, then draws, for every measured variant, its
         time per element against the input (read as a number of elements;
         --per-call: time per call, which also draws input 0), on log
         scales, with bars of three standard errors; an input where a
         variant has no figure is a gap in its line. Needs matplotlib
         (Debian: python3-matplotlib); exit status 2 without it.
"""
import argparse
import json
import math
import struct
import sys

# Every target, best first, as the library names them.
TARGETS = ["Scalable2Bytes16", "ScalableBytes32", "Scalable2", "Scalable",
           "AdvSimdDotBf16", "AdvSimdAes", "AdvSimd", "Fallback",
           "FallbackLast"]
TOP_KEYS = {"inputs", "dispatched", "ticks_per_second", "emulated",
            "variants_alike", "variants", "not_measured", "fastest",
            "fastest_measured", "dispatched_fastest", "not_fastest"}
ROW_KEYS = {"target", "dispatched", "measured", "ticks_per_call",
            "worst_rel_mad", "instructions_per_call", "vs_fallback"}
FIGURES = ["ticks_per_call", "worst_rel_mad", "instructions_per_call",
           "vs_fallback"]
ERRORS_APART = 3.0


def find(log, name):
    """The JSON object after the line ending in `json NAME`, or None."""
    lines = [l.rstrip("\r\n") for l in open(log, errors="replace")]
    for i, line in enumerate(lines):
        if line.rstrip().endswith("json " + name):
            body, started = [], False
            for l in lines[i + 1:]:
                started = started or l.strip() == "{"
                if started:
                    body.append(l)
                    if l == "}":
                        return json.loads("\n".join(body))
            return None
    return None


def close(a, b):
    return abs(a - b) <= 1e-6 * max(abs(a), abs(b), 1e-30)


def number(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def f32(x):
    """x as the single-precision figure it was written from."""
    return None if x is None else struct.unpack("f", struct.pack("f", x))[0]


def beats(fast, slow, i):
    """Whether row `fast` beats row `slow` at input i by more than the errors."""
    if fast is slow:
        return False
    f, s = f32(fast["ticks_per_call"][i]), f32(slow["ticks_per_call"][i])
    ef, es = f32(fast["worst_rel_mad"][i]), f32(slow["worst_rel_mad"][i])
    if f is None or s is None or ef is None or es is None:
        return False  # no record, or an infinite error: never beaten
    error = ERRORS_APART * (s * es + f * ef)
    return not math.isnan(error) and s - f > error


def alike(rows, n):
    """Whether the rows measured alike (VariantComparison::VariantsAlike)."""
    if len(rows) < 2:
        return False
    compared = False
    for i in range(n):
        measured = [r for r in rows if r["ticks_per_call"][i] is not None]
        if len(measured) < 2:
            continue
        compared = True
        counts = [r["instructions_per_call"][i] for r in measured]
        if all(c is not None for c in counts):
            if any(abs(f32(c) - f32(counts[0])) > 0.5 for c in counts):
                return False
        elif any(f32(r["ticks_per_call"][i]) !=
                 f32(measured[0]["ticks_per_call"][i]) for r in measured):
            return False
    return compared


def check(c):
    """The faults of comparison `c`, as a list of texts."""
    faults = []
    if set(c) != TOP_KEYS:
        return ["keys %s, expected %s" % (sorted(c), sorted(TOP_KEYS))]
    inputs = c["inputs"]
    if not all(isinstance(n, int) and not isinstance(n, bool)
               for n in inputs) or sorted(set(inputs)) != inputs:
        faults.append("inputs not distinct ascending integers: %s" % inputs)
    if c["dispatched"] not in TARGETS:
        faults.append("dispatched: unknown target %r" % c["dispatched"])
    tps = c["ticks_per_second"]
    if tps is not None and not (number(tps) and tps > 0):
        faults.append("ticks_per_second: %r" % tps)
    for key in ("emulated", "variants_alike"):
        if not isinstance(c[key], bool):
            faults.append("%s: %r is not true or false" % (key, c[key]))
    rows = c["variants"]
    names = [r.get("target") for r in rows]
    if not rows or any(n not in TARGETS for n in names) or \
            sorted(names, key=TARGETS.index) != names or \
            len(set(names)) != len(names):
        faults.append("variants not distinct targets best first: %s" % names)
        return faults
    if "Fallback" not in names:
        faults.append("no Fallback row")
    for r in rows:
        if set(r) != ROW_KEYS:
            faults.append("%s: keys %s" % (r["target"], sorted(r)))
            return faults
        if r["dispatched"] != (r["target"] == c["dispatched"]):
            faults.append("%s: dispatched is %s" % (r["target"], r["dispatched"]))
        for key in FIGURES:
            values = r[key]
            if not isinstance(values, list) or len(values) != len(inputs) or \
                    not all(v is None or number(v) for v in values):
                faults.append("%s: %s is not one figure or null per input" %
                              (r["target"], key))
                return faults
            # A figure exists only where the input has a record (ticks).
            if any(v is not None and t is None
                   for v, t in zip(values, r["ticks_per_call"])):
                faults.append("%s: %s without ticks" % (r["target"], key))
        ticks = r["ticks_per_call"]
        if not all(t is None or t >= 0 for t in ticks):
            faults.append("%s: negative ticks" % r["target"])
        if r["measured"] != any(t is not None for t in ticks):
            faults.append("%s: measured is %s" % (r["target"], r["measured"]))
    for key in ("not_measured", "fastest", "fastest_measured",
                "dispatched_fastest"):
        if not isinstance(c[key], list) or len(c[key]) != len(inputs):
            faults.append("%s is not one entry per input" % key)
    if faults:
        return faults
    fallback = next((r for r in rows if r["target"] == "Fallback"), None)
    own = next((r for r in rows if r["target"] == c["dispatched"]), None)
    for r in rows:
        for i in range(len(inputs)):
            want, t = None, r["ticks_per_call"][i]
            base = fallback["ticks_per_call"][i] if fallback else None
            if base is not None and t is not None and t > 0:
                want = base / t
            got = r["vs_fallback"][i]
            if (want is None) != (got is None) or \
                    (want is not None and not close(got, want)):
                faults.append("%s at %d: vs_fallback %s, expected %s" %
                              (r["target"], inputs[i], got, want))
    derived = {"not_measured": [], "fastest": [], "fastest_measured": [],
               "dispatched_fastest": []}
    not_fastest = []
    for i, n in enumerate(inputs):
        measured = [r for r in rows if r["ticks_per_call"][i] is not None]
        missing = [r["target"] for r in rows if r not in measured]
        unbeaten = [r["target"] for r in measured
                    if not any(beats(o, r, i) for o in measured)]
        derived["not_measured"].append(missing)
        derived["fastest"].append(None if missing else unbeaten)
        derived["fastest_measured"].append(unbeaten or None)
        faster = None
        if own is not None and own in measured:
            for r in measured:
                if beats(r, own, i) and (
                        faster is None or f32(r["ticks_per_call"][i]) <
                        f32(faster["ticks_per_call"][i])):
                    faster = r
        if own is None or own not in measured:
            verdict = None
        elif faster is not None:
            verdict = False
        else:
            verdict = True if not missing else None
        derived["dispatched_fastest"].append(verdict)
        if faster:
            t = faster["ticks_per_call"][i]
            not_fastest.append((n, faster["target"],
                                own["ticks_per_call"][i] / t if t > 0
                                else None))
    for key, want in derived.items():
        if c[key] != want:
            faults.append("%s %s, expected %s" % (key, c[key], want))
    got = [(e.get("input"), e.get("faster"), e.get("ratio"))
           for e in c["not_fastest"]]
    if [(n, t) for n, t, _ in got] != [(n, t) for n, t, _ in not_fastest] or \
            any((a is None) != (b is None) or (a is not None and not close(a, b))
                for (_, _, a), (_, _, b) in zip(got, not_fastest)):
        faults.append("not_fastest %s, expected %s" % (got, not_fastest))
    if c["variants_alike"] != alike(rows, len(inputs)):
        faults.append("variants_alike is %s" % c["variants_alike"])
    return faults


def expectations(c, args):
    faults = []
    if args.dispatched and c["dispatched"] != args.dispatched:
        faults.append("dispatched %s, expected %s" %
                      (c["dispatched"], args.dispatched))
    names = [r["target"] for r in c["variants"]]
    if args.rows and names != args.rows.split(","):
        faults.append("variants %s, expected %s" % (names, args.rows))
    if args.complete and any(c["not_measured"]):
        faults.append("not measured at every input: %s" %
                      sorted({t for m in c["not_measured"] for t in m}))
    counts = [v for r in c["variants"]
              for v, t in zip(r["instructions_per_call"], r["ticks_per_call"])
              if t is not None]
    if args.counted and not all(number(v) for v in counts):
        faults.append("instructions missing where ticks were measured")
    if args.ticks_only and any(v is not None for v in counts):
        faults.append("instructions where no counter opens")
    if args.not_fastest is not None:
        want = [int(n) for n in args.not_fastest.split(",") if n]
        got = [e["input"] for e in c["not_fastest"]]
        if got != want:
            faults.append("not the fastest at %s, expected %s" % (got, want))
    for key, flag in (("emulated", args.emulated), ("variants_alike",
                                                     args.alike)):
        if flag is not None and c[key] != (flag == "yes"):
            faults.append("%s is %s, expected %s" % (key, c[key], flag))
    return faults


def series(c, per_call):
    """Per measured variant: its label, whether dispatched, and per input
    (x, y, error bar), y NaN where it has no figure (a gap)."""
    tps = c["ticks_per_second"]
    scale = 1e9 / tps if tps else 1.0
    drawn = []
    for r in c["variants"]:
        if not r["measured"]:
            continue
        points = []
        for n, t, e in zip(c["inputs"], r["ticks_per_call"],
                           r["worst_rel_mad"]):
            per = 1.0 if per_call else float(n)
            if t is None:
                points.append((n, math.nan, math.nan))
            else:
                y = t / per * scale
                bar = ERRORS_APART * y * e if e is not None else math.nan
                points.append((n, y, bar))
        drawn.append((r["target"], r["dispatched"], points))
    return drawn


def plot(c, png, title, per_call):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as e:
        print("zem-plot-variants: drawing needs matplotlib (Debian: "
              "python3-matplotlib), which is missing (%s); check works "
              "without it" % e, file=sys.stderr)
        return 2
    unit = "ns" if c["ticks_per_second"] else "ticks"
    fig, ax = plt.subplots(figsize=(8, 5), dpi=100)
    for target, dispatched, points in series(c, per_call):
        ax.errorbar([p[0] for p in points], [p[1] for p in points],
                    yerr=[p[2] for p in points], marker="o", markersize=3,
                    capsize=2, linewidth=2.5 if dispatched else 1.2,
                    label=target + (" (dispatched)" if dispatched else ""))
    for r in c["variants"]:
        if not r["measured"]:
            ax.plot([], [], linestyle="none",
                    label=r["target"] + " (not measured)")
    top = max(c["inputs"])
    ticks = [4 ** k for k in range(12) if 4 ** k <= top]
    if 0 in c["inputs"]:
        # Linear from 0 to 1, logarithmic beyond: 0 has a place.
        ax.set_xscale("symlog", base=2, linthresh=1)
        ticks = [0] + ticks
    else:
        ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xticks(ticks, [str(t) for t in ticks])
    ax.set_xlabel("elements per call")
    what = "per call" if per_call else "per element (call included)"
    ax.set_ylabel("%s %s, bars: 3 standard errors" % (unit, what))
    ax.set_title(title)
    ax.grid(True, which="both", linewidth=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(png, metadata={"Software": None})
    return 0


def main():
    parser = argparse.ArgumentParser(prog="zem-plot-variants")
    parser.add_argument("command", choices=["check", "plot"])
    parser.add_argument("log")
    parser.add_argument("name")
    parser.add_argument("png", nargs="?")
    parser.add_argument("--dispatched")
    parser.add_argument("--rows")
    parser.add_argument("--counted", action="store_true")
    parser.add_argument("--ticks-only", action="store_true")
    parser.add_argument("--complete", action="store_true")
    parser.add_argument("--not-fastest")
    parser.add_argument("--emulated", choices=["yes", "no"])
    parser.add_argument("--alike", choices=["yes", "no"])
    parser.add_argument("--title", default="")
    parser.add_argument("--per-call", action="store_true")
    args = parser.parse_args()
    if (args.command == "plot") != (args.png is not None):
        parser.error("plot takes PNG, check does not")
    c = find(args.log, args.name)
    if c is None:
        print("%s: no comparison %s" % (args.log, args.name))
        return 1
    faults = check(c)
    if not faults:
        faults = expectations(c, args)
    for f in faults:
        print("%s: %s" % (args.name, f))
    if faults:
        return 1
    if args.command == "check":
        print("%s: ok (%d variants, %d inputs, not the fastest at %s)" %
              (args.name, len(c["variants"]), len(c["inputs"]),
               [e["input"] for e in c["not_fastest"]] or "none"))
        return 0
    if not any(r["measured"] for r in c["variants"]):
        print("%s: nothing was measured, so there is nothing to draw" %
              args.name)
        return 1
    if 0 in c["inputs"] and not args.per_call:
        print("%s: input 0 has no time per element; draw the time per call "
              "(--per-call), or leave 0 out of the inputs" % args.name)
        return 1
    status = plot(c, args.png, args.title or args.name, args.per_call)
    if status == 0:
        print("%s: drawn into %s" % (args.name, args.png))
    return status


sys.exit(main())
