#!/usr/bin/env bash
# The package built over an installed libdetag rather than the checkout's
# sources (DETAG_LIBRARY=installed): the build folder installed into a
# scratch prefix, the package linked against its libdetag.a as pkg-config's
# detag-static names it, installed offline into a fresh venv of Debian's
# python3, and the Python tests run with it against the programs of the build.
#
#   python/tests/installed_library_test.sh BUILD_FOLDER     (a configured, built tree)
set -euo pipefail
build=$(cd "${1:?usage: installed_library_test.sh BUILD_FOLDER}" && pwd)
cd "$(dirname "$0")/../.."
root=$PWD

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log" || { cat "$scratch/install.log"; exit 1; }
pc=$(dirname "$(find "$scratch/prefix" -name detag-static.pc | head -n 1)")
# The package's own build folder is copied with it, so a copy of the
# checkout keeps this build apart from the one pip install ./python made.
cp -r python "$scratch/python"
rm -rf "$scratch/python/build"
/usr/bin/python3 -m venv --system-site-packages "$scratch/venv"
PKG_CONFIG_PATH=$pc DETAG_LIBRARY=installed \
  "$scratch/venv/bin/pip" install -q --no-build-isolation --no-index --no-cache-dir "$scratch/python"
cd "$build"
DETAG_BINARY="$build/detag" DETAG_BATCH_BINARY="$build/detag-batch" \
  "$scratch/venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests"
