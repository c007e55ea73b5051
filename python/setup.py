# The extension is built from the library's own sources in this checkout,
# so the package needs nothing installed beyond a C++ compiler and pybind11.
import glob
import os

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.normpath(os.path.join(here, ".."))
# The layers the module is built on; the walk is, for detag.dask, but not
# the progress line of detag-batch.
layers = ["core", "files", "trees", "capi"]
not_library = {"batch_progress.cc"}
library = sorted(
    os.path.relpath(p, here)
    for layer in layers
    for p in glob.glob(os.path.join(root, "src", layer, "*.cc"))
    if os.path.basename(p) not in not_library
)

extension = Pybind11Extension(
    "detag._detag",
    ["src/_detag.cc"] + library,
    include_dirs=[os.path.join(root, "include")] + [os.path.join(root, "src", layer) for layer in layers],
    cxx_std=17,
    extra_compile_args=["-O2", "-fvisibility=hidden"],
)

setup(ext_modules=[extension])
