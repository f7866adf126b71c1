#!/usr/bin/env python3
"""The table scripts/test.sh prints at its end: per build variant, how many tests passed, failed
and were skipped in each suite, and how long the variant took, so that the Linux and Windows
rows can be read one against the other.

  test_summary.py VARIANT:SECONDS:RESULTS[,RESULTS...] ...

A RESULTS file is CTest's JUnit report (--output-junit), Google Test's XML report, or the log of
tests/windows/service_test.sh ("ok" and "FAIL" lines). A file that is missing or unreadable is
named in the row: the variant stopped, or its test program crashed, before writing it.
"""
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

SUITES = ["unit", "e2e", "soak", "package/service"]


def suite_of(name):
    for prefix in ("e2e.", "soak."):
        if name.startswith(prefix):
            return prefix[:-1]
    if name == "package_contents":
        return "package/service"
    return "unit"


def add(counts, suite, outcome):
    counts.setdefault(suite, {"passed": 0, "failed": 0, "skipped": 0})[outcome] += 1


def read_results(path, counts):
    """Adds the file's tests to `counts`; False when there is no report to read."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return False
    if path.endswith(".log"):
        for line in text.splitlines():
            if re.match(r"^\d\d:\d\d:\d\d ok ", line):
                add(counts, "package/service", "passed")
            elif re.match(r"^\d\d:\d\d:\d\d FAIL ", line):
                add(counts, "package/service", "failed")
        return True
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError:
        return False
    if root.tag == "testsuites":  # Google Test: one program, every case a unit test
        for case in root.iter("testcase"):
            if case.find("failure") is not None:
                add(counts, "unit", "failed")
            elif case.get("result") == "skipped" or case.find("skipped") is not None:
                add(counts, "unit", "skipped")
            elif case.get("status") == "run":
                add(counts, "unit", "passed")
        return True
    for case in root.iter("testcase"):  # CTest: a test per case, named by its suite's prefix
        name = case.get("name", "")
        if name.startswith("windows_unit_tests"):
            continue  # its cases are in Google Test's own reports
        status = case.get("status")
        skipped = case.find("skipped")
        # CTest also says "notrun" of a test it could not start: only a skip the test itself
        # declared (its output matched the skip pattern) or a disabled test is a skip.
        if status == "disabled" or (
            skipped is not None and skipped.get("message") == "SKIP_REGULAR_EXPRESSION_MATCHED"
        ):
            outcome = "skipped"
        elif status == "run" and case.find("failure") is None:
            outcome = "passed"
        else:
            outcome = "failed"
        add(counts, suite_of(name), outcome)
    return True


def cell(counts, suite):
    c = counts.get(suite)
    if not c:
        return "-"
    text = f"{c['passed']} passed"
    if c["failed"]:
        text += f", {c['failed']} FAILED"
    if c["skipped"]:
        text += f", {c['skipped']} skipped"
    return text


def main(args):
    rows = []
    for arg in args:
        variant, seconds, files = arg.split(":", 2)
        counts = {}
        missing = [
            os.path.basename(path)
            for path in filter(None, files.split(","))
            if not read_results(path, counts)
        ]
        time = f"{seconds} s" + (f" (no report: {', '.join(missing)})" if missing else "")
        rows.append([variant] + [cell(counts, s) for s in SUITES] + [time])
    header = ["variant"] + SUITES + ["time"]
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(text.ljust(width) for text, width in zip(row, widths)).rstrip())


if __name__ == "__main__":
    main(sys.argv[1:])
