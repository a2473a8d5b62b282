#!/usr/bin/env python3
"""Usage: demo_summary.py LABEL REPORT [LABEL REPORT]...

Prints one table of `zem-info --json` reports, a row per LABEL: dispatched
target, vector bytes, counters open, the measured cost of the reference
function AddChain at input 4 (65536 dependent additions), and the supported
targets by name. A REPORT may hold other lines around the JSON object (a
virtual machine's console); the object runs from a line "{" to a line "}".
A missing or unreadable REPORT gives a row saying so, and so does one that
lacks a section or holds a value of the wrong kind; a figure that is null
(zem-info writes NaN so) shows as "(null)". The table always completes.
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


def figure(value, digits):
    # bool is an int to Python, never a figure.
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return f"{value:.{digits}f}"
    if value is None:
        return "(null)"
    raise TypeError(f"figure {value!r}")


def measure_cells(measure):
    for record in measure.get("records", []):
        if (record.get("function"), record.get("input")) == REFERENCE:
            return [figure(record["ticks_per_call"], 1),
                    figure(record["ns_per_call"], 0)]
    return ["failed", ""]


def report_row(label, report):
    dispatch = report["dispatch"]
    names = [t["name"] for t in report["targets"]["supported_targets"]]
    return ([label, str(dispatch["dispatched_target"]),
             str(dispatch["vector_bytes"]), counters_text(report["counters"])]
            + measure_cells(report["measure"]) + [" ".join(names)])


def row(label, path):
    try:
        report = load(path)
    except (OSError, ValueError) as e:
        return [label, "-", "-", "-", "-", "-",
                f"(no report: {e.__class__.__name__})"]
    try:
        return report_row(label, report)
    except KeyError as e:
        what = f"no {e.args[0]!r}"
    except (TypeError, AttributeError) as e:
        what = f"{e.__class__.__name__}: {e}"
    return [label, "-", "-", "-", "-", "-", f"(bad report: {what})"]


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
