#!/usr/bin/env bash
# The Python module's figures (bench/python_bench.py), each with its target:
# installs ./python into a venv of Debian's python3 in build-bench, builds
# c_convert and the programs, and converts bench/tree.sh's tree of 10,000
# pages (made by make_tree) with python -m detag.dask and with detag-batch.
#   bench/python.sh        (DETAG_PAGES: folders of real pages, default /usr/share/doc)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DDETAG_BENCH=ON -DDETAG_TESTS=OFF >/dev/null
cmake --build build-bench -j --target c_convert detag-batch make_tree >/dev/null
venv=build-bench/venv
[ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install -q --no-build-isolation ./python
work=$(mktemp -d "${TMPDIR:-/tmp}/detag-python.XXXXXX")
trap 'rm -rf "$work"' EXIT
build-bench/make_tree "$work/tree" 10000 257000000
C_CONVERT=$PWD/build-bench/c_convert DETAG_BATCH=$PWD/build-bench/detag-batch TREE=$work/tree \
  "$venv/bin/python" bench/python_bench.py
