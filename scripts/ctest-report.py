#!/usr/bin/env python3
"""Adds up the JUnit reports that scripts/test.sh had CTest write, one per build.

Usage: ctest-report.py REPORT.xml ...

Prints, for each report, the tests that did not pass: failed ones, each with the lines of its
output that say why, and ones that did not run (skipped by the test itself, disabled, or never
started), then the closing line
"ctest: N passed, N failed, N skipped". Exits 1 if any test failed or did not run: a skipped test
is not a passed one.
"""
import os
import sys
import xml.etree.ElementTree as ElementTree


def reason(case):
    skipped = case.find("skipped")
    if skipped is not None and skipped.get("message"):
        message = skipped.get("message")
        if message == "SKIP_REGULAR_EXPRESSION_MATCHED":
            # GoogleTest prints "file:line: Skipped" and then the test's own reason.
            lines = (case.findtext("system-out") or "").splitlines()
            for i, line in enumerate(lines[:-1]):
                if line.endswith(": Skipped") and lines[i + 1].strip():
                    return lines[i + 1].strip()
            return "skipped"
        return message
    return case.get("status", "not run")


# Lines that say why a test failed: GoogleTest's failures, sanitizer reports, a journey's verdict.
FAILURE_MARKS = (": Failure", "ERROR:", "runtime error:", "Sanitizer", "Tracer caught", " failed", "Traceback")
FAILURE_LINES = 24


def why_failed(case):
    """The output lines around each failure mark, or the output's last lines if nothing is marked."""
    lines = [line.rstrip() for line in (case.findtext("system-out") or "").splitlines() if line.strip()]
    picked = []
    for i, line in enumerate(lines):
        if any(mark in line for mark in FAILURE_MARKS):
            picked.extend(k for k in range(i, min(i + 4, len(lines))) if k not in picked)
    excerpt = [lines[k] for k in picked] if picked else lines[-10:]
    if len(excerpt) > FAILURE_LINES:
        excerpt = excerpt[:FAILURE_LINES] + ["..."]
    return excerpt


def main(paths):
    totals = {"passed": 0, "failed": 0, "skipped": 0}
    for path in paths:
        name = os.path.basename(os.path.dirname(os.path.abspath(path))) or path
        try:
            suite = ElementTree.parse(path).getroot()
        except (OSError, ElementTree.ParseError) as error:
            print(f"{path}: no readable CTest report ({error})")
            totals["failed"] += 1
            continue
        failed, skipped, passed = [], [], 0
        for case in suite.iter("testcase"):
            status = case.get("status")
            if status == "run":
                passed += 1
            elif status == "fail":
                failed.append((case.get("name"), why_failed(case)))
            else:
                skipped.append((case.get("name"), reason(case)))
        totals["passed"] += passed
        totals["failed"] += len(failed)
        totals["skipped"] += len(skipped)
        print(f"{name}: {passed} passed, {len(failed)} failed, {len(skipped)} skipped")
        for test, excerpt in failed:
            print(f"   FAILED   {test}")
            for line in excerpt:
                print(f"            | {line}")
        for test, why in skipped:
            print(f"   NOT RUN  {test}: {why}")
    print(f"ctest: {totals['passed']} passed, {totals['failed']} failed, {totals['skipped']} skipped")
    return 1 if totals["failed"] or totals["skipped"] else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1:]))
