#!/usr/bin/env python3
"""Copies the table of bench/RESULTS.md (the latest run of bench/run.sh) into the README's
Performance section, replacing the table there, and the run's header line above it. The prose
around the table is written by hand; this keeps the figures those words speak of from drifting
away from the run."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def table_of(lines):
    """(first, end) of the first markdown table in `lines`."""
    first = next((i for i, line in enumerate(lines) if line.startswith("|")), None)
    if first is None:
        return None
    end = first
    while end < len(lines) and lines[end].startswith("|"):
        end += 1
    return first, end


def main():
    results_path = os.path.join(HERE, "RESULTS.md")
    readme_path = os.path.join(os.path.dirname(HERE), "README.md")
    with open(results_path, encoding="utf-8") as f:
        results = f.read().splitlines()
    if any("SMOKE RUN" in line for line in results):
        sys.exit("update_readme: RESULTS.md holds a smoke run; run bench/run.sh first")
    found = table_of(results)
    if not found:
        sys.exit("update_readme: no table in RESULTS.md")
    table = results[found[0]:found[1]]
    run_line = next((line for line in results if line.startswith("Benchmark of ")), None)

    with open(readme_path, encoding="utf-8") as f:
        readme = f.read().splitlines()
    start = next((i for i, line in enumerate(readme) if line.strip() == "## Performance"), None)
    if start is None:
        sys.exit("update_readme: README.md has no '## Performance' section")
    stop = next((i for i in range(start + 1, len(readme)) if readme[i].startswith("## ")), len(readme))
    section = readme[start:stop]
    old = table_of(section)
    if not old:
        sys.exit("update_readme: the Performance section has no table to replace")
    first, end = old[0] + start, old[1] + start
    readme[first:end] = table
    # The line that says which run the table comes from, kept just above the table.
    marker = "<!-- run: "
    above = first - 2
    run_comment = f"{marker}{run_line} -->" if run_line else None
    if above >= start and readme[above].startswith(marker):
        if run_comment:
            readme[above] = run_comment
        else:
            del readme[above]
    elif run_comment:
        readme[first:first] = [run_comment, ""]
    with open(readme_path, "w", encoding="utf-8") as f:
        f.write("\n".join(readme) + "\n")
    print(f"README.md: table of {len(table) - 2} rows from {results_path}")


if __name__ == "__main__":
    main()
