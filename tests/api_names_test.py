#!/usr/bin/env python3
"""Every C function and every batch message has each place it must have.

  api_names_test.py SOURCE_DIR [LIBDETAG_SO [LIBDETAG_ARCHIVE_SO]]

Each detag_ function the header declares must be documented in
man/libdetag.3, called in tests/c_api_test.c (or, for the header's
archives, tests/c_archive_test.c) and bound in python/src/_detag.cc (or
listed in NOT_BOUND below, with the reason), and the binding includes no
header of src/. Given the library, every function it exports must be
declared in the header; libdetag exports none of the archives and needs no
archive library, and libdetag_archive, given too, exports them and nothing
else.

Each message of the batch's table (src/trees/batch_report.cc) must have
its number in src/trees/batch_report.h's enum, a DETAG_MESSAGE_ name in the
header tied to it in src/capi/trees_api.cc, its words in
man/detag-batch.1, its name in man/libdetag.3 and a case in
tests/c_api_test.c, which prints every message.

Exit status 0 when nothing is missing, else 1 with one line a place to
update ("man/libdetag.3: detag_foo is not documented").
"""
import os
import re
import shlex
import shutil
import subprocess
import sys

# Functions of the C interface that the Python module leaves out on
# purpose, each with the reason.
NOT_BOUND = {}

HEADER = "include/detag/detag.h"
MANUAL = "man/libdetag.3"
BATCH_MANUAL = "man/detag-batch.1"
C_TEST = "tests/c_api_test.c"
C_ARCHIVE_TEST = "tests/c_archive_test.c"
# Where the header's archives begin: what follows is libdetag_archive's.
ARCHIVES = "/* Archives: provided by libdetag_archive"
# Libraries libdetag must not come to need: those of the archives.
ARCHIVE_LIBRARIES = ("libarchive", "libz.")
BINDING = "python/src/_detag.cc"
TABLE = "src/trees/batch_report.cc"
TABLE_HEADER = "src/trees/batch_report.h"
TIES = "src/capi/trees_api.cc"


def read(root, name):
    with open(os.path.join(root, name), encoding="utf-8") as f:
        return f.read()


def manual_text(page, section):
    """The words of one section of a manual page, its fonts and quoting undone."""
    out, inside = [], False
    for line in page.splitlines():
        if line.startswith(".SH"):
            inside = line[3:].strip().strip('"') == section
            continue
        if not inside:
            continue
        if line.startswith("."):
            macro, _, rest = line[1:].partition(" ")
            try:
                args = shlex.split(rest.replace("\\", "\\\\"))
            except ValueError:
                args = rest.split()
            if macro in ("B", "I", "SM"):
                out.append(" ".join(args))
            elif len(macro) == 2 and set(macro) <= set("BIR"):
                out.append("".join(args))  # the fonts alternate, without a space
            else:
                out.append("\n")
        else:
            out.append(line)
    text = " ".join(out)
    text = re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\")
    text = text.replace("\\&", "")
    return re.sub(r"\s+", " ", text)


def declared(text):
    return re.findall(r"DETAG_API\s+[\w\s\*]*?\b(detag_\w+)\s*\(", text)


def exported(library):
    listing = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True, text=True, check=True)
    return set(re.findall(r"^\S+\s+T\s+(detag_\w+)$", listing.stdout, re.M))


def needed(library):
    if not shutil.which("readelf"):
        return []
    listing = subprocess.run(["readelf", "-d", library], capture_output=True, text=True, check=True)
    return re.findall(r"\(NEEDED\).*\[([^\]]+)\]", listing.stdout)


def check_functions(root, library, archive_library, faults):
    header = read(root, HEADER)
    functions = declared(header)
    if ARCHIVES not in header:
        faults.append(f"{HEADER}: the archives' section ('{ARCHIVES}') is not found")
    archive_functions = set(declared(header.partition(ARCHIVES)[2]))
    if not functions:
        faults.append(f"{HEADER}: no DETAG_API function found (has the declaration's form changed?)")
    manual = read(root, MANUAL)
    name_section = manual_text(manual, "NAME")
    synopsis = manual_text(manual, "SYNOPSIS")
    body = manual_text(manual, "DESCRIPTION") + manual_text(manual, "RETURN VALUE")
    c_tests = {C_TEST: read(root, C_TEST), C_ARCHIVE_TEST: read(root, C_ARCHIVE_TEST)}
    binding = read(root, BINDING)
    for f in functions:
        test = C_ARCHIVE_TEST if f in archive_functions else C_TEST
        c_test = c_tests[test]
        if not (re.search(rf"\b{f}\b", name_section) and re.search(rf"\b{f}\(", synopsis)
                and re.search(rf"\b{f}\(\)", body)):
            faults.append(f"{MANUAL}: {f} is not documented (NAME, SYNOPSIS and a paragraph of DESCRIPTION)")
        if not re.search(rf"\b{f}\s*\(", c_test):
            faults.append(f"{test}: {f} is not tested")
        bound = re.search(rf"\b{f}\b", binding)
        if not bound and f not in NOT_BOUND:
            faults.append(f"{BINDING}: {f} is not bound (or list it in NOT_BOUND of {sys.argv[0]}, with the reason)")
        if bound and f in NOT_BOUND:
            faults.append(f"{sys.argv[0]}: {f} is bound in {BINDING} but listed in NOT_BOUND")
    for f in sorted(set(NOT_BOUND) - set(functions)):
        faults.append(f"{sys.argv[0]}: {f} in NOT_BOUND is no function of {HEADER}")
    for include in re.findall(r'^\s*#\s*include\s+"([^"]+)"', binding, re.M):
        if include != "detag/detag.h":
            faults.append(f"{BINDING}: includes {include}; the binding may use the public header only")
    if library and shutil.which("nm"):
        ours = exported(library)
        for f in sorted(ours - set(functions)):
            faults.append(f"{HEADER}: {f} is exported by {os.path.basename(library)} but not declared")
        for f in sorted(ours & archive_functions):
            faults.append(f"{os.path.basename(library)}: exports {f}, which is libdetag_archive's")
        for lib in needed(library):
            if lib.startswith(ARCHIVE_LIBRARIES):
                faults.append(f"{os.path.basename(library)}: needs {lib}, which only libdetag_archive may need")
    if archive_library and shutil.which("nm"):
        theirs = exported(archive_library)
        for f in sorted(theirs ^ archive_functions):
            faults.append(f"{os.path.basename(archive_library)}: {f} is "
                          + ("exported but not declared among the archives" if f in theirs else "not exported"))


def c_string(text):
    return bytes(text, "utf-8").decode("unicode_escape")


def check_messages(root, faults):
    header = read(root, HEADER)
    names = {int(n): name for name, n in re.findall(r"\b(DETAG_MESSAGE_\w+)\s*=\s*(\d+)", header)}
    numbers = {name: int(n) for name, n in re.findall(r"\b(k\w+)\s*=\s*(\d+)", read(root, TABLE_HEADER).split(
        "enum class Message", 1)[-1].split("};", 1)[0])}
    rows = re.findall(r'\{Message::(k\w+),\s*"((?:[^"\\]|\\.)*)",\s*(true|false),\s*Reason::(k\w+),\s*'
                      r'"((?:[^"\\]|\\.)*)"\}', read(root, TABLE))
    if not rows:
        faults.append(f"{TABLE}: no row of kMessageForms found (has the table's form changed?)")
    ties = read(root, TIES)
    manual = read(root, MANUAL)
    batch_words = manual_text(read(root, BATCH_MANUAL), "OUTPUT")
    c_test = read(root, C_TEST)
    in_table = set()
    for member, lead, takes_name, reason, tail in rows:
        in_table.add(member)
        lead, tail = c_string(lead), c_string(tail)
        number = numbers.get(member)
        if number is None:
            faults.append(f"{TABLE_HEADER}: Message::{member} of the table has no number")
            continue
        name = names.get(number)
        if name is None:
            faults.append(f"{HEADER}: message {number} (Message::{member}) has no DETAG_MESSAGE_ name")
        else:
            if not re.search(rf"Message::{member}\)\s*==\s*{name}\b", ties):
                faults.append(f"{TIES}: {name} is not tied to Message::{member} by a static_assert")
            if not re.search(rf"\b{name}\b", manual):
                faults.append(f"{MANUAL}: {name} is not documented")
            if not re.search(rf"\b{name}\b", c_test):
                faults.append(f"{C_TEST}: {name} is not printed by the test of every message")
        form = re.escape(lead.strip() if takes_name == "true" else lead)
        if takes_name == "true":
            form += r" ?[A-Z]+"
        if reason == "kParentheses":
            form += r" \(REASON\)"
        form += re.escape(tail)
        if not re.search(form, batch_words):
            shown = (lead + ("NAME" if takes_name == "true" else "") + (" (REASON)" if reason == "kParentheses" else "")
                     + tail)
            faults.append(f"{BATCH_MANUAL}: the message '{shown}' is not described in OUTPUT")
    for member in sorted(set(numbers) - in_table):
        faults.append(f"{TABLE}: Message::{member} has no row in kMessageForms")
    for number, name in sorted(names.items()):
        if number not in numbers.values():
            faults.append(f"{TABLE_HEADER}: {name} ({number}) is no Message of the trees layer")


def main():
    root = sys.argv[1]
    library = sys.argv[2] if len(sys.argv) > 2 else None
    archive_library = sys.argv[3] if len(sys.argv) > 3 else None
    faults = []
    check_functions(root, library, archive_library, faults)
    check_messages(root, faults)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
