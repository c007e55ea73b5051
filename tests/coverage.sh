#!/usr/bin/env bash
# Line and branch coverage of src/ over the whole suite: the C++ and C tests
# (ctest), once with the best vector kernels and once with the baseline
# forced, and the Python package's tests against a coverage build of its
# extension and of the programs. Prints llvm-cov's per-file report; the
# branches no test can reach are listed in tests/coverage_unreachable.md.
#
#   tests/coverage.sh [build folder]      (default build-coverage)
#
# Needs clang, llvm-profdata and llvm-cov of the same version.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-build-coverage}
case $out in /*) ;; *) out=$root/$out ;; esac

# The tools of the clang that builds, whatever version suffix they carry.
llvm_version=$(clang++ -dumpversion | cut -d. -f1)
tool() {
  if command -v "$1-$llvm_version" >/dev/null; then echo "$1-$llvm_version"; else echo "$1"; fi
}
profdata=$(tool llvm-profdata)
cov=$(tool llvm-cov)
jobs=${DETAG_COVERAGE_JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DDETAG_COVERAGE=ON -DDETAG_WERROR=ON >/dev/null
cmake --build "$out" -j "$jobs" >/dev/null

# One profile file per process (%p): the tests start many programs at once.
# Some run as nobody, so the folder is one anybody can write, under /tmp
# (the build folder's own parents may be closed to them).
profiles=$(mktemp -d)
trap 'rm -rf "$profiles"' EXIT
chmod 1777 "$profiles"
export LLVM_PROFILE_FILE=$profiles/%p-%m.profraw
# Process ids come round again over the run, so a process of nobody may be
# given the profile file a process of root made under the same id: files
# anybody can write, or its profile is lost with an error on its standard
# error, which the tests that read that take for the program's.
umask 000

ctest --test-dir "$out" --output-on-failure -j "$jobs" >"$out/ctest-best.log" || { cat "$out/ctest-best.log"; exit 1; }
# The code built once per kernel counts once per kernel: the suite again
# with every conversion on the baseline kernels (simd.h, DETAG_KERNELS).
DETAG_KERNELS=baseline ctest --test-dir "$out" --output-on-failure -j "$jobs" >"$out/ctest-baseline.log" ||
  { cat "$out/ctest-baseline.log"; exit 1; }

# The Python module, its extension built by clang with the same flags and
# linked against a coverage build of libdetag's archive (setup.py passes
# DETAG_CMAKE_ARGS to CMake), in a build folder of its own so that no other
# build of the package is reused.
flags="-fprofile-instr-generate -fcoverage-mapping -DDETAG_KERNELS_FROM_ENV=1"
rm -rf "$out/venv" "$out/python-build"
printf '[build]\nbuild_base = %s\n' "$out/python-build" >"$out/python-build.cfg"
/usr/bin/python3 -m venv --system-site-packages "$out/venv"
CC=clang CXX=clang++ CFLAGS="$flags" LDFLAGS="-fprofile-instr-generate" DIST_EXTRA_CONFIG="$out/python-build.cfg" \
  DETAG_CMAKE_ARGS="-DDETAG_COVERAGE=ON -DDETAG_WERROR=ON" CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
  "$out/venv/bin/pip" install -q --no-build-isolation ./python
# A failing Python test fails the run, after the report.
python_status=0
(cd "$out" && DETAG_BINARY="$out/detag" DETAG_BATCH_BINARY="$out/detag-batch" \
  venv/bin/python -m pytest -q -p no:cacheprovider "$root/python/tests" >"$out/pytest.log") ||
  { cat "$out/pytest.log"; python_status=1; }
extension=$(find "$out/venv" -name '_detag*.so' | head -n 1)

# A process a test ends under a file size or memory limit may leave its
# profile cut short; the others are merged, and the count said.
"$profdata" merge -sparse --failure-mode=all "$profiles"/*.profraw -o "$out/coverage.profdata" 2>"$out/merge.log"
echo "$(ls "$profiles" | wc -l) profiles, $(grep -c 'invalid instrumentation profile' "$out/merge.log" || true) cut short"
objects=()
for object in "$out/detag_tests" "$out/detag_failure_tests" "$out/detag" "$out/detag-batch" "$out/c_api_test" "$out"/libdetag.so "$extension"; do
  objects+=(-object "$object")
done
# libdetag_archive and its C test, where the build has archive support.
for object in "$out/c_archive_test" "$out"/libdetag_archive.so; do
  if [ -e "$object" ]; then objects+=(-object "$object"); fi
done
# shellcheck disable=SC2068  # the first -object is the positional binary
"$cov" report ${objects[@]:1} -instr-profile "$out/coverage.profdata" "$root/src"
exit "$python_status"
