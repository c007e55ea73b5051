"""The package's build: setuptools', with libdetag's version header written first.

detag/detag.h takes its version macros from detag/version.h, which a CMake
build writes into its own tree from include/detag/version.h.in and the
version in project() of the top CMakeLists.txt. The extension here is
compiled by setuptools, not CMake, so the header is written the same way,
from the same two files, into a temporary folder the compiler searches
first (CPPFLAGS, which setuptools passes to every compile). Nothing is
left in the checkout.
"""
import contextlib
import os
import re
import tempfile

from setuptools import build_meta as _setuptools
from setuptools.build_meta import *  # noqa: F401,F403 - the hooks not wrapped below

_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def _project_version():
    with open(os.path.join(_ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"^project\(\s*detag\s+VERSION\s+(\d+)\.(\d+)\.(\d+)\s", f.read(), re.M)
    if not found:
        raise RuntimeError(f"{_ROOT}/CMakeLists.txt: no project(detag VERSION MAJOR.MINOR.PATCH ...)")
    return found.groups()


@contextlib.contextmanager
def _version_header():
    major, minor, patch = _project_version()
    values = {
        "PROJECT_VERSION": f"{major}.{minor}.{patch}",
        "PROJECT_VERSION_MAJOR": major,
        "PROJECT_VERSION_MINOR": minor,
        "PROJECT_VERSION_PATCH": patch,
    }
    with open(os.path.join(_ROOT, "include", "detag", "version.h.in"), encoding="utf-8") as f:
        # configure_file(@ONLY): a name it does not know would be left empty
        # there, and is an error here.
        header = re.sub(r"@(\w+)@", lambda m: values[m.group(1)], f.read())
    before = os.environ.get("CPPFLAGS")
    with tempfile.TemporaryDirectory() as include:
        os.mkdir(os.path.join(include, "detag"))
        with open(os.path.join(include, "detag", "version.h"), "w", encoding="utf-8") as f:
            f.write(header)
        os.environ["CPPFLAGS"] = f"-I{include}" if before is None else f"-I{include} {before}"
        try:
            yield
        finally:
            if before is None:
                del os.environ["CPPFLAGS"]
            else:
                os.environ["CPPFLAGS"] = before


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with _version_header():
        return _setuptools.build_wheel(wheel_directory, config_settings, metadata_directory)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    with _version_header():
        return _setuptools.build_editable(wheel_directory, config_settings, metadata_directory)
