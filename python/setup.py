# The extension is built from the library's own sources in this checkout,
# so the package needs nothing installed beyond a C++ compiler and pybind11.
import glob
import os

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.normpath(os.path.join(here, ".."))
# The programs are not part of the module; the walk is, for detag.dask.
not_library = {"main.cc", "batch_main.cc", "batch_progress.cc"}
library = sorted(
    os.path.relpath(p, here)
    for p in glob.glob(os.path.join(root, "src", "*.cc"))
    if os.path.basename(p) not in not_library
)

extension = Pybind11Extension(
    "detag._detag",
    ["src/_detag.cc"] + library,
    include_dirs=[os.path.join(root, "include"), os.path.join(root, "src")],
    cxx_std=17,
    extra_compile_args=["-O2", "-fvisibility=hidden"],
)

setup(ext_modules=[extension])
