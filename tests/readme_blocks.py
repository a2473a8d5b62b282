#!/usr/bin/env python3
"""The README's example programs and their shown outputs.

Usage: readme_blocks.py README mains
         Prints the marker of every ```c++ (or ```cpp) block that holds an
         `int main`, one per line; a block without a `<!-- FILE -->` line
         right before its fence prints as `-`.
       readme_blocks.py README output FILE [vm | with NAME=VALUE]
         Prints `STATUS` then the lines of the block after
         `<!-- output of FILE -->` or `<!-- output of FILE, exit status N -->`
         (STATUS: N, else 0); nothing when there is no such block. With `vm`:
         the block after `<!-- output of FILE in the virtual machine -->`
         (the same, in this repository's machine with a real kernel); with
         `with NAME=VALUE`: after `<!-- output of FILE with NAME=VALUE -->`
         (the same, run with that environment variable).
       readme_blocks.py README environments FILE
         Prints NAME=VALUE of every block `<!-- output of FILE with
         NAME=VALUE -->`, one per line.
       readme_blocks.py README files
         Prints the marker of every block marked with a file, `<!-- FILE -->`
         right before its fence (FILE: a relative path, no blanks), one per
         line.
       readme_blocks.py README extract DIR
         Writes every such block to DIR/FILE, as the README shows it (a file
         that already holds it is left alone).
       readme_blocks.py README compare FILE ACTUAL [vm | with NAME=VALUE]
         Exit status 0 when the output in file ACTUAL matches the block shown
         for FILE. Lines are compared word by word (runs of blanks are one
         separator, leading and trailing blanks do not count); a number with
         a decimal point (e.g. 21.5, 1.9E-08) stands for any such number, as
         figures that vary from run to run print with one, and a table's rule
         (|----|--|) for any rule with as many columns; a shown line `...`
         stands for any number of lines.
"""
import os
import re
import sys

FENCE = re.compile(r"^```")
MARKER = re.compile(r"^<!-- (.*) -->$")
FLOAT = r"([-+]?[0-9]+\.[0-9]+(?:[eE][-+]?[0-9]+)?)"


def blocks(lines):
    """(marker or None, language, body lines) of every fenced block."""
    i, previous = 0, None
    while i < len(lines):
        if FENCE.match(lines[i]):
            language = lines[i][3:].strip()
            body = []
            i += 1
            while i < len(lines) and not FENCE.match(lines[i]):
                body.append(lines[i])
                i += 1
            m = MARKER.match(previous or "")
            yield (m.group(1) if m else None), language, body
            previous = None
        elif lines[i].strip():
            previous = lines[i]
        i += 1


FILE = re.compile(r"^[\w.+-]+(/[\w.+-]+)*$")


def files(lines):
    """(file, body lines) of every block marked with a file."""
    for marker, _, body in blocks(lines):
        if marker and FILE.match(marker) and ".." not in marker.split("/"):
            yield marker, body


def context(words):
    """The marker's words after the file: [], ["vm"] or ["with", "N=V"]."""
    if words == ["vm"]:
        return " in the virtual machine"
    return "".join(" " + w for w in words)


def shown_output(lines, file, words):
    pattern = re.compile(r"output of " + re.escape(file) +
                         re.escape(context(words)) +
                         r"(?:, exit status ([0-9]+))?$")
    for marker, _, body in blocks(lines):
        m = pattern.match(marker or "")
        if m:
            return int(m.group(1) or 0), body
    return None


# A table's rule, e.g. |-------|-----|: its widths follow the figures.
RULE = re.compile(r"\|(-+\|)+")


def word_pattern(word):
    if RULE.fullmatch(word):
        return r"\|" + r"-+\|" * word.count("|", 1)
    parts = re.split(FLOAT, word)
    return "".join(FLOAT if i % 2 else re.escape(p) for i, p in enumerate(parts))


def line_matches(shown, actual):
    shown_words, actual_words = shown.split(), actual.split()
    return len(shown_words) == len(actual_words) and all(
        re.fullmatch(word_pattern(s), a) for s, a in zip(shown_words, actual_words))


def matches(shown, actual):
    if not shown:
        return not actual
    if shown[0].strip() == "...":
        return any(matches(shown[1:], actual[k:]) for k in range(len(actual) + 1))
    return bool(actual) and line_matches(shown[0], actual[0]) and matches(
        shown[1:], actual[1:])


def main():
    lines = open(sys.argv[1]).read().splitlines()
    command = sys.argv[2]
    if command == "mains":
        for marker, language, body in blocks(lines):
            if language in ("c++", "cpp") and any("int main" in l for l in body):
                print(marker or "-")
    elif command == "files":
        for file, _ in files(lines):
            print(file)
    elif command == "extract":
        for file, body in files(lines):
            path = os.path.join(sys.argv[3], file)
            text = "".join(line + "\n" for line in body)
            # An unchanged file keeps its time: a kept build stays current.
            if os.path.exists(path) and open(path).read() == text:
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as out:
                out.write(text)
    elif command == "environments":
        pattern = re.compile(r"output of " + re.escape(sys.argv[3]) +
                             r" with ([A-Za-z_][A-Za-z_0-9]*=[^ ,]*)")
        for marker, _, _ in blocks(lines):
            m = pattern.match(marker or "")
            if m:
                print(m.group(1))
    elif command == "output":
        found = shown_output(lines, sys.argv[3], sys.argv[4:])
        if found:
            print(found[0])
            print("\n".join(found[1]))
    elif command == "compare":
        found = shown_output(lines, sys.argv[3], sys.argv[5:])
        actual = open(sys.argv[4]).read().splitlines()
        sys.exit(0 if found and matches(found[1], actual) else 1)


main()
