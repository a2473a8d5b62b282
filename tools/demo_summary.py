#!/usr/bin/env python3
"""Usage: demo_summary.py LABEL REPORT [LABEL REPORT]...

Prints one table of `zem-info --json` reports, a row per LABEL: dispatched
target, vector bytes, counters open, the measured cost of the reference
function AddChain at input 4 (65536 dependent additions), and the supported
targets by name. A REPORT may hold other lines around the JSON object (a
virtual machine's console); the object runs from a line "{" to a line "}".
A missing or unreadable REPORT gives a row saying so.
"""
import json
import sys

REFERENCE = ("AddChain", 4)


def load(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    start = lines.index("{")
    end = lines.index("}", start)
    return json.loads("\n".join(lines[start:end + 1]))


def counters_text(counters):
    if counters.get("counters_open"):
        values = counters.get("values", [])
        valid = sum(1 for v in values if v.get("valid"))
        return f"{valid} of {len(values)}"
    reason = counters.get("not_available", "")
    # The reason ends with the kernel's error name in parentheses.
    if reason.endswith(")") and "(" in reason:
        return "no " + reason[reason.rindex("("):]
    return "no"


def measure_cells(measure):
    for record in measure.get("records", []):
        if (record.get("function"), record.get("input")) == REFERENCE:
            return [f"{record['ticks_per_call']:.1f}",
                    f"{record['ns_per_call']:.0f}"]
    return ["failed", ""]


def row(label, path):
    try:
        report = load(path)
    except (OSError, ValueError) as e:
        return [label, "-", "-", "-", "-", "-",
                f"(no report: {e.__class__.__name__})"]
    dispatch = report["dispatch"]
    names = [t["name"] for t in report["targets"]["supported_targets"]]
    return ([label, dispatch["dispatched_target"],
             str(dispatch["vector_bytes"]), counters_text(report["counters"])]
            + measure_cells(report["measure"]) + [" ".join(names)])


def main(args):
    if not args or len(args) % 2:
        sys.exit(__doc__.strip())
    header = ["processor", "dispatched", "vector bytes", "counters open",
              "%s(%d) ticks" % REFERENCE, "ns", "supported targets"]
    rows = [row(args[i], args[i + 1]) for i in range(0, len(args), 2)]
    numeric = {2, 4, 5}
    widths = [max(len(r[c]) for r in [header] + rows if c < len(r))
              for c in range(len(header))]
    for r in [header] + rows:
        cells = []
        for c, cell in enumerate(r):
            last = c == len(r) - 1
            if c in numeric:
                cells.append(cell.rjust(widths[c]))
            else:
                cells.append(cell if last else cell.ljust(widths[c]))
        print("  ".join(cells).rstrip())


if __name__ == "__main__":
    main(sys.argv[1:])
