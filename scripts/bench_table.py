#!/usr/bin/env python3
"""Turns Google Benchmark JSON files into one Markdown table: operation, size, this library,
reference, ratio (reference time / this library's time, so above 1 means this library is faster).

usage: bench_table.py RESULT.json...

A benchmark's name is <base>[/<size>...]; within a pair, rows are matched by size (a reference
without size serves every size). Bases pair by name (bench/README.md):
  - <op>_ours is this library's benchmark; its references are <op>_opencv (an OpenCV routine),
    <op>_plain (a plain loop written in the benchmark) and <op>_calls (the same library calls
    written out by hand), each a row of its own;
  - a variant <op>_<variant>_ours without references of its own takes those of <op> (the longest
    leading part, cut at '_', that has any);
  - any other benchmark, and <op>_ours without reference, is a row without reference.
The operation column is the label of the _ours benchmark (its base name when it has none),
followed by the reference's label in brackets. CPU time is compared (wall-clock time for
benchmarks run with UseRealTime); with repetitions the median is used. Benchmarks skipped with an
error (such as a failed output check) give no row.
"""

import json
import re
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
OURS_TAG = "ours"
REFERENCE_TAGS = ("opencv", "plain", "calls")


def split_name(name):
    """Base and size of a benchmark name; options such as real_time or min_time:x are dropped."""
    parts = name.split("/")
    size = [p for p in parts[1:] if p and ":" not in p and p not in ("real_time", "process_time")]
    return parts[0], "x".join(size)


def read_results(paths):
    """({(base, size): time in ns} in the order the benchmarks ran, {base: label})."""
    times = {}
    labels = {}
    medians = set()
    for path in paths:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                continue
            aggregate = b.get("aggregate_name")
            if b.get("run_type") == "aggregate" and aggregate != "median":
                continue
            name = b.get("run_name", b["name"])
            base, size = split_name(name)
            key = (base, size)
            if aggregate == "median":
                medians.add(key)
            elif key in medians:
                continue
            if b.get("label"):
                labels.setdefault(base, b["label"])
            # Benchmarks that ask for wall-clock time (work in other threads, such as a software
            # renderer's) are compared by it.
            clock = "real_time" if "/real_time" in name else "cpu_time"
            times[key] = b[clock] * UNIT_NS.get(b.get("time_unit", "ns"), 1.0)
    return times, labels


def references_of(base, bases):
    """The reference bases of an _ours base, [] for any other base."""
    suffix = "_" + OURS_TAG
    if not base.endswith(suffix) or len(base) == len(suffix):
        return []
    op = base[: -len(suffix)]
    while True:
        found = [f"{op}_{tag}" for tag in REFERENCE_TAGS if f"{op}_{tag}" in bases]
        if found or "_" not in op:
            return found
        op = op.rsplit("_", 1)[0]


def fmt_time(ns):
    if ns < 1e3:
        return f"{ns:.1f} ns" if ns < 100 else f"{ns:.0f} ns"
    if ns < 1e6:
        return f"{ns / 1e3:.2f} us"
    if ns < 1e9:
        return f"{ns / 1e6:.2f} ms"
    return f"{ns / 1e9:.2f} s"


def fmt_ratio(r):
    return f"{r:.0f}x" if r >= 100 else f"{r:.1f}x" if r >= 10 else f"{r:.2f}x"


def size_order(size):
    return [int(p) if p.isdigit() else p for p in re.split(r"(\d+)", size)]


def main(argv):
    if len(argv) < 2 or any(not a.endswith(".json") for a in argv[1:]):
        sys.exit(__doc__)
    times, labels = read_results(argv[1:])
    bases = list(dict.fromkeys(base for base, _ in times))

    # (this library's base, reference base or None, operation text), in the order they ran.
    rows_by_base = []
    references = set()
    for base in bases:
        found = references_of(base, set(bases))
        operation = labels.get(base, base)
        for reference in found:
            rows_by_base.append((base, reference, f"{operation} ({labels.get(reference, reference)})"))
            references.add(reference)
        if not found and base.endswith("_" + OURS_TAG):
            rows_by_base.append((base, None, operation))
    paired = {base for base, _, _ in rows_by_base}
    rows_by_base += [(b, None, labels.get(b, b)) for b in bases if b not in paired and b not in references]
    rows_by_base.sort(key=lambda row: bases.index(row[0]))

    print("| operation | size | this library | reference | ratio |")
    print("|---|---|---:|---:|---:|")
    for base, reference, operation in rows_by_base:
        sizes = sorted({size for b, size in times if b == base}, key=size_order)
        for size in sizes:
            ours = times[(base, size)]
            ref = None
            if reference is not None:
                ref = times.get((reference, size), times.get((reference, "")))
            ref_text = fmt_time(ref) if ref is not None else "-"
            ratio = fmt_ratio(ref / ours) if ref is not None and ours > 0 else "-"
            print(f"| {operation} | {size or '-'} | {fmt_time(ours)} | {ref_text} | {ratio} |")
    print()
    print("ratio = reference time / this library's time (CPU time, wall-clock time for the benchmarks "
          "that run on the software renderer's threads; above 1: this library is faster)")


if __name__ == "__main__":
    main(sys.argv)
