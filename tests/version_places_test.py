#!/usr/bin/env python3
"""The places that state detag's version agree with project() in CMakeLists.txt.

  version_places_test.py SOURCE_DIR VERSION

VERSION is CMake's PROJECT_VERSION. The C header's version is written from
it by the build, and the Python module reports the library's; what is left
written by hand is checked here: the version of python/pyproject.toml, and
the version and date in the .TH line of every manual page in man/, whose
dates must all be the same month ("December 2026"), the release's. Exit
status 0 when all agree, 1 with each file to update named.
"""
import os
import re
import sys

MONTHS = ("January February March April May June July August September October November December").split()


def main():
    root, version = sys.argv[1], sys.argv[2]
    faults = []

    pyproject = os.path.join(root, "python", "pyproject.toml")
    with open(pyproject, encoding="utf-8") as f:
        text = f.read()
    project = re.search(r"^\[project\]\n(.*?)(?=^\[|\Z)", text, re.M | re.S)
    found = re.search(r'^version\s*=\s*"([^"]*)"', project.group(1), re.M) if project else None
    if not found:
        faults.append(f'python/pyproject.toml: no version = "..." in [project]; write version = "{version}"')
    elif found.group(1) != version:
        faults.append(f'python/pyproject.toml: version is "{found.group(1)}"; write "{version}", as project() in CMakeLists.txt says')

    # The newest entry of the history of changes, where there is one, is
    # the version being made.
    changelog = os.path.join(root, "CHANGELOG.md")
    if os.path.exists(changelog):
        with open(changelog, encoding="utf-8") as f:
            newest = re.search(r"^##\s+(\d+\.\d+\.\d+)\b", f.read(), re.M)
        if not newest:
            faults.append(f"CHANGELOG.md: no entry headed ## MAJOR.MINOR.PATCH; add one for {version}")
        elif newest.group(1) != version:
            faults.append(
                f"CHANGELOG.md: the newest entry is for {newest.group(1)}; add one for {version} above it,"
                " as project() in CMakeLists.txt says"
            )

    dates = {}
    for name in sorted(os.listdir(os.path.join(root, "man"))):
        if not re.fullmatch(r".*\.[1-9]", name):
            continue
        with open(os.path.join(root, "man", name), encoding="utf-8") as f:
            th = next((line for line in f if line.startswith(".TH ")), None)
        # .TH TITLE SECTION "DATE" "detag VERSION" "MANUAL"
        fields = re.fullmatch(r'\.TH \S+ \S+ "([^"]*)" "detag ([^"]*)" "[^"]*"\n?', th or "")
        if not fields:
            faults.append(f'man/{name}: no line .TH TITLE SECTION "Month YEAR" "detag {version}" "MANUAL"')
            continue
        date, stated = fields.groups()
        if stated != version:
            faults.append(f'man/{name}: .TH says detag {stated}; write detag {version}, as project() in CMakeLists.txt says')
        if not re.fullmatch(r"(%s) \d{4}" % "|".join(MONTHS), date):
            faults.append(f'man/{name}: .TH date "{date}" is not a month and a year ("December 2026")')
        dates.setdefault(date, []).append(name)
    if len(dates) > 1:
        said = "; ".join(f'"{date}" in {", ".join("man/" + n for n in names)}' for date, names in sorted(dates.items()))
        faults.append(f"man/: the pages' .TH dates differ ({said}); give every page the release's month")

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
