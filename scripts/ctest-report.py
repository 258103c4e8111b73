#!/usr/bin/env python3
"""Adds up the JUnit reports that scripts/test.sh had CTest write, one per build.

Usage: ctest-report.py REPORT.xml ...
       ctest-report.py --leak-checker-crashes REPORT.xml

Prints, for each build folder, the tests that did not pass: failed ones, each with the lines of its
output that say why, and ones that did not run (skipped by the test itself, disabled, or never
started), then the closing line
"ctest: N passed, N failed, N skipped". Exits 1 if any test failed or did not run: a skipped test
is not a passed one. A later report from the same folder (a rerun) supersedes the results of the
tests it ran, and the summary names those tests.

With --leak-checker-crashes, prints the names of the failed tests whose only fault is that
LeakSanitizer itself crashed while checking at exit ("Tracer caught signal"): their checks passed,
the leak check could not run. scripts/test.sh runs those once more.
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


LEAK_CHECKER_CRASH = "LeakSanitizer has encountered a fatal error"
# Marks of a fault of the test itself, which a rerun must not pass over.
TEST_FAULT_MARKS = (": Failure", "[  FAILED  ]", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer: detected",
                    "runtime error:", "ThreadSanitizer", "SUMMARY:", "Traceback", "Assertion")


def leak_checker_crashed(case):
    output = case.findtext("system-out") or ""
    return (case.get("status") == "fail" and LEAK_CHECKER_CRASH in output and "Tracer caught signal" in output
            and not any(mark in output for mark in TEST_FAULT_MARKS))


def read_cases(path):
    return list(ElementTree.parse(path).getroot().iter("testcase"))


def main(paths):
    totals = {"passed": 0, "failed": 0, "skipped": 0}
    # Reports in the order given, grouped by build folder; a later one supersedes earlier results.
    folders = {}
    for path in paths:
        folders.setdefault(os.path.dirname(os.path.abspath(path)), []).append(path)
    for folder, reports in folders.items():
        name = os.path.basename(folder) or folder
        cases, rerun = {}, []
        for index, path in enumerate(reports):
            try:
                found = read_cases(path)
            except (OSError, ElementTree.ParseError) as error:
                print(f"{path}: no readable CTest report ({error})")
                totals["failed"] += 1
                continue
            for case in found:
                if index > 0:
                    rerun.append((case.get("name"), "passed" if case.get("status") == "run" else "failed again"))
                cases[case.get("name")] = case
        failed, skipped, passed = [], [], 0
        for test, case in cases.items():
            status = case.get("status")
            if status == "run":
                passed += 1
            elif status == "fail":
                failed.append((test, why_failed(case)))
            else:
                skipped.append((test, reason(case)))
        totals["passed"] += passed
        totals["failed"] += len(failed)
        totals["skipped"] += len(skipped)
        print(f"{name}: {passed} passed, {len(failed)} failed, {len(skipped)} skipped")
        for test, outcome in rerun:
            print(f"   RERUN    {test}: LeakSanitizer itself crashed at its exit; run once more, {outcome}")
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
    if sys.argv[1] == "--leak-checker-crashes":
        if len(sys.argv) != 3:
            sys.exit(__doc__)
        try:
            crashed = [case.get("name") for case in read_cases(sys.argv[2]) if leak_checker_crashed(case)]
        except (OSError, ElementTree.ParseError):
            crashed = []  # the summary reports the unreadable report
        print("\n".join(crashed))
        sys.exit(0)
    sys.exit(main(sys.argv[1:]))
