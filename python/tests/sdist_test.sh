#!/usr/bin/env bash
# The source distribution as a user without a network gets it: made from
# this checkout, it carries libdetag's sources, installs offline into a
# fresh venv of Debian's python3, and the Python tests pass with what it
# installed, against the programs of a build. Making it leaves nothing in
# the checkout.
#
#   python/tests/sdist_test.sh BUILD_FOLDER     (holds detag and detag-batch)
set -euo pipefail
build=$(cd "${1:?usage: sdist_test.sh BUILD_FOLDER}" && pwd)
cd "$(dirname "$0")/../.."
root=$PWD

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
before=$(git status --porcelain --ignored)

# egg_info's folder too goes to the scratch folder, not python/.
(cd python && /usr/bin/python3 setup.py -q egg_info --egg-base "$scratch" sdist --dist-dir "$scratch") >"$scratch/sdist.log" 2>&1 ||
  { cat "$scratch/sdist.log"; exit 1; }
sdist=$(echo "$scratch"/detag-*.tar.gz)
listing=$(tar tzf "$sdist")
for wanted in libdetag/CMakeLists.txt libdetag/cmake/detag.pc.in libdetag/include/detag/detag.h \
  libdetag/src/CMakeLists.txt libdetag/src/core/pump.cc src/_detag.cc detag/py.typed; do
  grep -qx "detag-[^/]*/$wanted" <<<"$listing" || { echo "sdist lacks $wanted"; exit 1; }
done
if grep -E '^detag-[^/]*/libdetag/(tests|fuzz|bench)/' <<<"$listing"; then
  echo "sdist carries the library's tests, fuzzer or benchmarks"
  exit 1
fi
after=$(git status --porcelain --ignored)
if [ "$before" != "$after" ]; then
  echo "making the sdist left files in the checkout:"
  diff <(echo "$before") <(echo "$after") || true
  exit 1
fi

/usr/bin/python3 -m venv --system-site-packages "$scratch/venv"
"$scratch/venv/bin/pip" install -q --no-build-isolation --no-index --no-cache-dir "$sdist"
# The module the tests import is the one installed, not this checkout's.
installed=$(cd "$build" && "$scratch/venv/bin/python" -c 'import detag; print(detag.__file__)')
case $installed in
  "$scratch"/venv/*) ;;
  *) echo "detag imported from $installed, not from the venv"; exit 1 ;;
esac
cd "$build"
DETAG_BINARY="$build/detag" DETAG_BATCH_BINARY="$build/detag-batch" \
  "$scratch/venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests"
