#!/usr/bin/env python3
"""check_readme_table.py README ROOT

Compares the README's table of what the package puts where (the first code
block after "What the package puts where:") with the files and links below
ROOT, the package's unpacked tree: every row must name something the package
holds, and everything the package holds (directories aside) must be named by
a row. A row's first word is the path, with shell wildcards allowed. Prints
each difference and exits 1 when there is one.
"""
import fnmatch
import os
import sys


def table(readme_text):
    lines = readme_text.splitlines()
    try:
        start = lines.index("What the package puts where:")
    except ValueError:
        sys.exit("README: no table of what the package puts where")
    rows, inside = [], False
    for line in lines[start + 1:]:
        if line.startswith("```"):
            if inside:
                return rows
            inside = True
            continue
        if inside and line.strip():
            rows.append(line.split()[0])
    sys.exit("README: the table's code block does not end")


def packaged(root):
    out = []
    for top, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
            out.append("/" + os.path.relpath(os.path.join(top, name), root))
    return sorted(out)


def compare(rows, files):
    problems = []
    for row in rows:
        if not any(fnmatch.fnmatchcase(f, row) for f in files):
            problems.append(f"README names {row}, which the package does not hold")
    for f in files:
        if not any(fnmatch.fnmatchcase(f, row) for row in rows):
            problems.append(f"the package holds {f}, which the README's table does not name")
    return problems


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: check_readme_table.py README ROOT")
    with open(sys.argv[1], encoding="utf-8") as f:
        rows = table(f.read())
    problems = compare(rows, packaged(sys.argv[2]))
    for p in problems:
        print("FAIL:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
