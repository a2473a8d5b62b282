#!/usr/bin/env python3
"""Checks and draws the JSON of zem::VariantComparison (zem/variant_comparison.h).

Usage: plot_variants.py check LOG NAME [--dispatched T] [--rows T,T,...]
                                       [--counted | --ticks-only]
                                       [--not-fastest N,N,...]
         Finds the comparison NAME in LOG (the JSON object that follows a
         line ending in `json NAME`) and checks it: its form, and that its
         derived figures (speed against the fallback, the fastest variant per
         input, the inputs where another variant beats the dispatched one by
         more than three of both figures' standard errors) follow from its
         records; then the expectations given. Exit status 1 with the
         reasons when it fails.
       plot_variants.py plot LOG NAME PNG [--title TEXT]
         Checks it as above, then draws time per element against the input
         (read as a number of elements) for every measured variant, on log
         scales, into PNG (needs matplotlib: Debian's python3-matplotlib).
"""
import argparse
import json
import math
import sys

# Every target, best first, as the library names them.
TARGETS = ["Scalable2Bytes16", "ScalableBytes32", "Scalable2", "Scalable",
           "AdvSimdDotBf16", "AdvSimdAes", "AdvSimd", "Fallback",
           "FallbackLast"]
TOP_KEYS = {"inputs", "dispatched", "ticks_per_second", "variants", "fastest",
            "not_fastest"}
ROW_KEYS = {"target", "dispatched", "measured", "ticks_per_call",
            "worst_rel_mad", "instructions_per_call", "vs_fallback"}
FIGURES = ["ticks_per_call", "worst_rel_mad", "instructions_per_call",
           "vs_fallback"]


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


def check(c):
    """The faults of comparison `c`, as a list of texts."""
    faults = []
    if set(c) != TOP_KEYS:
        return ["keys %s, expected %s" % (sorted(c), sorted(TOP_KEYS))]
    inputs = c["inputs"]
    if not inputs or not all(isinstance(n, int) for n in inputs) or \
            sorted(set(inputs)) != inputs:
        faults.append("inputs not distinct ascending integers: %s" % inputs)
    if c["dispatched"] not in TARGETS:
        faults.append("dispatched: unknown target %r" % c["dispatched"])
    tps = c["ticks_per_second"]
    if tps is not None and not (number(tps) and tps > 0):
        faults.append("ticks_per_second: %r" % tps)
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
            if len(values) != len(inputs) or \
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
    if faults:
        return faults
    measured = [r for r in rows if r["measured"]]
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
    fastest, not_fastest = [], []
    for i, n in enumerate(inputs):
        best = None
        for r in measured:
            if r["ticks_per_call"][i] is not None and (
                    best is None or
                    r["ticks_per_call"][i] < best["ticks_per_call"][i]):
                best = r
        fastest.append(best["target"] if best else None)
        if own is None or own["ticks_per_call"][i] is None:
            continue
        d, ed = own["ticks_per_call"][i], own["worst_rel_mad"][i]
        faster = None
        for r in measured:
            if r is own or r["ticks_per_call"][i] is None:
                continue
            v, ev = r["ticks_per_call"][i], r["worst_rel_mad"][i]
            if ed is None or ev is None:
                continue  # an infinite error: never beaten
            error = 3 * (d * ed + v * ev)
            if not math.isnan(error) and d - v > error and \
                    (faster is None or v < faster["ticks_per_call"][i]):
                faster = r
        if faster:
            not_fastest.append((n, faster["target"],
                                d / faster["ticks_per_call"][i]
                                if faster["ticks_per_call"][i] > 0 else None))
    if c["fastest"] != fastest:
        faults.append("fastest %s, expected %s" % (c["fastest"], fastest))
    got = [(e.get("input"), e.get("faster"), e.get("ratio"))
           for e in c["not_fastest"]]
    if [(n, t) for n, t, _ in got] != [(n, t) for n, t, _ in not_fastest] or \
            any((a is None) != (b is None) or (a is not None and not close(a, b))
                for (_, _, a), (_, _, b) in zip(got, not_fastest)):
        faults.append("not_fastest %s, expected %s" % (got, not_fastest))
    return faults


def expectations(c, args):
    faults = []
    if args.dispatched and c["dispatched"] != args.dispatched:
        faults.append("dispatched %s, expected %s" %
                      (c["dispatched"], args.dispatched))
    names = [r["target"] for r in c["variants"]]
    if args.rows and names != args.rows.split(","):
        faults.append("variants %s, expected %s" % (names, args.rows))
    unmeasured = [r["target"] for r in c["variants"]
                  if None in r["ticks_per_call"]]
    if unmeasured:
        faults.append("not measured at every input: %s" % unmeasured)
    counts = [v for r in c["variants"] for v in r["instructions_per_call"]]
    if args.counted and not all(number(v) for v in counts):
        faults.append("instructions missing")
    if args.ticks_only and any(v is not None for v in counts):
        faults.append("instructions where no counter opens")
    if args.not_fastest is not None:
        want = [int(n) for n in args.not_fastest.split(",") if n]
        got = [e["input"] for e in c["not_fastest"]]
        if got != want:
            faults.append("not the fastest at %s, expected %s" % (got, want))
    return faults


def plot(c, png, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    tps = c["ticks_per_second"]
    unit = "ns" if tps else "ticks"
    fig, ax = plt.subplots(figsize=(8, 5), dpi=100)
    for r in c["variants"]:
        if not r["measured"]:
            continue
        xs, ys = [], []
        for n, t in zip(c["inputs"], r["ticks_per_call"]):
            if n > 0 and t is not None and t > 0:
                xs.append(n)
                ys.append(t / n * (1e9 / tps if tps else 1.0))
        label = r["target"] + (" (dispatched)" if r["dispatched"] else "")
        ax.plot(xs, ys, marker="o", markersize=3,
                linewidth=2.5 if r["dispatched"] else 1.2, label=label)
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    top = max(c["inputs"])
    ticks = [4 ** k for k in range(12) if 4 ** k <= top]
    ax.set_xticks(ticks, [str(t) for t in ticks])
    ax.set_xlabel("elements per call")
    ax.set_ylabel("%s per element (call included)" % unit)
    ax.set_title(title)
    ax.grid(True, which="both", linewidth=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(png, metadata={"Software": None})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["check", "plot"])
    parser.add_argument("log")
    parser.add_argument("name")
    parser.add_argument("png", nargs="?")
    parser.add_argument("--dispatched")
    parser.add_argument("--rows")
    parser.add_argument("--counted", action="store_true")
    parser.add_argument("--ticks-only", action="store_true")
    parser.add_argument("--not-fastest")
    parser.add_argument("--title", default="")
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
    if args.command == "plot":
        plot(c, args.png, args.title or args.name)
        print("%s: drawn into %s" % (args.name, args.png))
    else:
        print("%s: ok (%d variants, %d inputs, not the fastest at %s)" %
              (args.name, len(c["variants"]), len(c["inputs"]),
               [e["input"] for e in c["not_fastest"]] or "none"))
    return 0


sys.exit(main())
