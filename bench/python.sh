#!/usr/bin/env bash
# The Python module's figures (bench/python_bench.py), each with its target:
# installs ./python into a venv of Debian's python3 in build-bench
# (DETAG_BENCH_BUILD), builds c_convert and the programs, and converts
# bench/tree.sh's tree of 10,000 pages (made by make_tree) with
# python -m detag.dask and with detag-batch.
#   bench/python.sh        (DETAG_PAGES: folders of real pages, default /usr/share/doc)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_configure
cmake --build "$bench_build" -j --target c_convert detag-batch make_tree >/dev/null
build=$(realpath "$bench_build")
venv=$build/venv
[ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install -q --no-build-isolation ./python
work=$(mktemp -d "${TMPDIR:-/tmp}/detag-python.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/make_tree" "$work/tree" 10000 257000000
C_CONVERT=$build/c_convert DETAG_BATCH=$build/detag-batch TREE=$work/tree \
  "$venv/bin/python" bench/python_bench.py
