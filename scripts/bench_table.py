#!/usr/bin/env python3
"""Turns Google Benchmark JSON files into one Markdown table: operation, size, this library,
reference, ratio (reference time / this library's time, so above 1 means this library is faster).

usage: bench_table.py PAIRS_FILE RESULT.json...

A benchmark's name is <base>[/<size>...]; pairs are matched by base, and within a pair by size.
The base is the longest leading part of the name (up to a '/') that PAIRS_FILE names, else the
part before the first '/'. Bases pair up
  - by lines "<ours> <reference> <operation text>" of PAIRS_FILE, for names that follow no rule
    (one base may have several references; reference "-" gives a row without reference),
  - or by name: <op>_ours with <op>_opencv or <op>_ref, and BM_<op>_Ours with BM_<op>_OpenCV or
    BM_<op>_Ref (case does not matter).
A benchmark that pairs with nothing gets a row without reference. CPU time is compared (wall-clock
time for benchmarks run with UseRealTime); with repetitions the median is used.
"""

import json
import re
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
OURS_RULE = re.compile(r"^(?P<op>.+?)_(?P<tag>ours)$", re.IGNORECASE)
REFERENCE_TAGS = ("opencv", "ref")


def read_pairs(path):
    pairs = {}  # ours -> [(reference or None, operation)]
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            fields = line.split(None, 2)
            if len(fields) < 3:
                sys.exit(f"{path}:{number}: expected '<ours> <reference> <operation>'")
            reference = None if fields[1] == "-" else fields[1]
            pairs.setdefault(fields[0], []).append((reference, fields[2]))
    return pairs


def split_name(name, known):
    """Base and size of a benchmark name; options such as real_time or min_time:x are dropped."""
    parts = name.split("/")
    k = next((k for k in range(len(parts), 0, -1) if "/".join(parts[:k]) in known), 1)
    size = [p for p in parts[k:] if p and ":" not in p and p not in ("real_time", "process_time")]
    return "/".join(parts[:k]), "x".join(size)


def read_results(paths, known):
    """{(base, size): cpu time in ns}, in the order the benchmarks ran."""
    times = {}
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
            base, size = split_name(b.get("run_name", b["name"]), known)
            key = (base, size)
            if aggregate == "median":
                medians.add(key)
            elif key in medians:
                continue
            # Benchmarks that ask for wall-clock time (work in other threads, such as a software
            # renderer's) are compared by it.
            name = b.get("run_name", b["name"])
            clock = "real_time" if "/real_time" in name else "cpu_time"
            times[key] = b[clock] * UNIT_NS.get(b.get("time_unit", "ns"), 1.0)
    return times


def reference_by_rule(base, bases):
    m = OURS_RULE.match(base)
    if not m:
        return None
    for tag in REFERENCE_TAGS:
        for candidate in bases:
            if candidate.lower() == f"{m.group('op')}_{tag}".lower():
                return candidate, m.group("op")
    return None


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
    if len(argv) < 3:
        sys.exit(__doc__)
    pairs = read_pairs(argv[1])
    known = set(pairs) | {r for entries in pairs.values() for r, _ in entries if r}
    times = read_results(argv[2:], known)
    bases = list(dict.fromkeys(base for base, _ in times))

    # Pair every base of this library with its reference base.
    rows_by_base = []
    references = set()
    for base in bases:
        if base in pairs:
            entries = pairs[base]
        else:
            found = reference_by_rule(base, bases)
            if not found:
                continue
            entries = [found]
        for reference, operation in entries:
            rows_by_base.append((base, reference, operation))
            references.add(reference)
    paired = {base for base, _, _ in rows_by_base}
    for base in bases:
        if base not in paired and base not in references:
            rows_by_base.append((base, None, base))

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
