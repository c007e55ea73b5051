# The extension is linked against libdetag.a as the library's own CMake
# build makes it, so the library's code is compiled once, with the
# library's flags, in parallel, and while the compiler is busy with the
# binding itself, which takes the longest.
#
# The library's sources are found above this folder in a checkout, or in
# libdetag/ of a source distribution, where the sdist command below copies
# them. Environment: DETAG_CMAKE_ARGS, more arguments for CMake's configure
# step (tests/coverage.sh passes -DDETAG_COVERAGE=ON); CMAKE_BUILD_PARALLEL_LEVEL,
# how many compilers CMake runs at once (default: every processor this
# process may use); CXX, the compiler, for CMake and the binding alike;
# DETAG_LIBRARY=installed, link an installed libdetag.a instead, as
# pkg-config's detag-static names it (with libdetag_archive.a where
# detag-archive-static is installed), and build nothing of the library.
#
# Where the library is built with archive support (libarchive found), the
# module links libdetag_archive.a and libarchive too, and has
# convert_archive; without it, detag.convert_archive says so.
import os
import shlex
import shutil
import subprocess
import sys
import threading

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup
from setuptools.command.sdist import sdist
from setuptools.errors import CompileError

here = os.path.dirname(os.path.abspath(__file__))

# What the library's CMake build reads when configured without its tests,
# benchmarks and fuzzer, and where a source distribution carries it.
library_parts = ["CMakeLists.txt", "cmake", "include", "src"]
bundled = "libdetag"



def library_root():
    for root in (os.path.join(here, bundled), os.path.dirname(here)):
        if all(os.path.exists(os.path.join(root, part)) for part in library_parts):
            return root
    sys.exit(
        "detag: libdetag's sources (%s) are neither in %s nor above it"
        % (", ".join(library_parts), os.path.join(here, bundled))
    )


def library_files(root):
    """The library's files, relative to root."""
    for part in library_parts:
        if os.path.isfile(os.path.join(root, part)):
            yield part
        for folder, _, names in os.walk(os.path.join(root, part)):
            for name in names:
                yield os.path.relpath(os.path.join(folder, name), root)


def processors():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def run_command(command):
    try:
        subprocess.run(command, check=True)
    except (OSError, subprocess.CalledProcessError) as error:
        return "building libdetag failed: %s: %s" % (shlex.join(command), error)
    return None


class LibraryBuild(threading.Thread):
    """CMake's build of the archives, run beside the compiler.

    configure() runs first, before the compiler starts: it writes the
    version header (detag/version.h, from project()) that the public
    header includes."""

    def __init__(self, source, build_dir):
        super().__init__(daemon=True)
        # A build folder that CMake configured from sources elsewhere (a
        # checkout moved with its python/build) is refused by CMake.
        cache = os.path.join(build_dir, "CMakeCache.txt")
        if os.path.exists(cache):
            with open(cache, encoding="utf-8", errors="replace") as lines:
                if "CMAKE_HOME_DIRECTORY:INTERNAL=%s\n" % source not in lines:
                    shutil.rmtree(build_dir)
        parallel = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(processors())
        self.configure_command = [
            "cmake", "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DDETAG_TESTS=OFF"
        ] + shlex.split(os.environ.get("DETAG_CMAKE_ARGS", ""))
        self.build_command = ["cmake", "--build", build_dir, "--parallel", parallel, "--target", "detag_static"]
        self.build_dir = build_dir
        self.archives = False
        self.failure = None

    def configure(self):
        failure = run_command(self.configure_command)
        if failure:
            raise CompileError(failure)
        # CMake writes the archives' pkg-config file only when it builds
        # them.
        self.archives = os.path.exists(os.path.join(self.build_dir, "detag-archive-static.pc"))
        if self.archives:
            self.build_command.append("detag_archive_static")

    def archive_needs(self):
        """The packages the archives' pkg-config file requires (libarchive, zlib)."""
        with open(os.path.join(self.build_dir, "detag-archive-static.pc"), encoding="utf-8") as pc:
            for line in pc:
                if line.startswith("Requires:"):
                    return line.partition(":")[2].split()
        return ["libarchive"]

    def run(self):
        self.failure = run_command(self.build_command)

    def wait(self):
        self.join()
        if self.failure:
            raise CompileError(self.failure)


def pkg_config(package):
    """The compiler's and the linker's flags for `package`; None where pkg-config has none."""
    try:
        flags = [
            subprocess.run(["pkg-config", what, package], check=True, capture_output=True, text=True).stdout
            for what in ("--cflags", "--libs")
        ]
    except (OSError, subprocess.CalledProcessError):
        return None
    return [shlex.split(f) for f in flags]


def installed_library():
    """The compiler's and the linker's flags for an installed libdetag.a, and whether archives come with it."""
    flags = pkg_config("detag-archive-static")
    if flags:
        return flags[0], flags[1], True
    flags = pkg_config("detag-static")
    if not flags:
        raise CompileError("DETAG_LIBRARY=installed, but pkg-config cannot find detag-static")
    return flags[0], flags[1], False


class build_ext_with_library(build_ext):
    def build_extension(self, ext):
        if os.environ.get("DETAG_LIBRARY") == "installed":
            cflags, libs, archives = installed_library()
            ext.extra_compile_args += cflags
            ext.extra_link_args += libs
            if archives:
                ext.define_macros.append(("DETAG_MODULE_ARCHIVES", "1"))
            super().build_extension(ext)
            return
        root = library_root()
        build_dir = os.path.abspath(os.path.join(self.build_temp, "libdetag"))
        ext.include_dirs += [os.path.join(root, "include"), os.path.join(build_dir, "include")]
        ext.depends += sorted(os.path.join(root, name) for name in library_files(root))
        library = LibraryBuild(root, build_dir)
        library.configure()
        ext.extra_objects = [os.path.join(build_dir, "libdetag.a")]
        if library.archives:
            # libdetag_archive.a first: it needs libdetag.a's code.
            ext.extra_objects.insert(0, os.path.join(build_dir, "libdetag_archive.a"))
            # What it needs is what the build's own pkg-config file requires:
            # libarchive, and zlib where it reads WARCs.
            needs = library.archive_needs()
            archive_flags = pkg_config(" ".join(needs))
            names = {"libarchive": "-larchive", "zlib": "-lz"}
            ext.extra_link_args += archive_flags[1] if archive_flags else [names.get(n, "-l" + n) for n in needs]
            ext.define_macros.append(("DETAG_MODULE_ARCHIVES", "1"))
        library.start()
        # The link needs the archive: the compiler's step returns once it
        # is there.
        compile_sources = self.compiler.compile

        def compile_then_wait(*args, **kwargs):
            objects = compile_sources(*args, **kwargs)
            library.wait()
            return objects

        self.compiler.compile = compile_then_wait
        try:
            super().build_extension(ext)
        finally:
            del self.compiler.compile
            library.join()
        library.wait()  # also when the extension was up to date


class sdist_with_library(sdist):
    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        root = library_root()
        for name in library_files(root):
            target = os.path.join(base_dir, bundled, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(os.path.join(root, name), target)


extension = Pybind11Extension(
    "detag._detag",
    ["src/_detag.cc"],
    # The binding sees libdetag's public header alone; build_extension adds
    # where it is (with the version header CMake writes beside it), and any
    # change to the library relinks the extension (CMake itself decides what
    # of the archive to rebuild).
    cxx_std=17,
    extra_compile_args=["-O2", "-fvisibility=hidden"],
    extra_link_args=["-pthread"],
)

setup(ext_modules=[extension], cmdclass={"build_ext": build_ext_with_library, "sdist": sdist_with_library})
