#!/usr/bin/env bash
# detag-batch reading a tar of pages and writing one tar, against
# detag-batch on the same pages unpacked, same -j, taking turns:
#   bench/archive.sh [RUNS] [J]     (default 7 paired runs, -j one per processor)
# The pages are those of /usr/share/doc when there are at least 1000 of
# them, else make_tree's 10,000 pages of realistic sizes (257 MB). Each
# pair is run on disk (TMPDIR, default /tmp) and in tmpfs (/dev/shm), with
# the page cache warm and the tree's outputs present from a first run.
# Prints the medians, their ratios with the targets (on disk <= 0.5, in
# tmpfs <= 1.0) and the peak memory of each (exits 1 when the archive
# run's peak passes 64 MiB).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
runs=${1:-7}
jobs=${2:-$(nproc)}
bench_configure
cmake --build "$bench_build" -j --target detag-batch make_tree >/dev/null
bin=$(realpath "$bench_build")

peak_mib() {  # peak resident MiB of the command given
  /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1 | awk '{printf "%.2f", $1 / 1024}'
}

html=(\( -name '*.htm' -o -name '*.HTM' -o -name '*.html' -o -name '*.HTML' \) -type f)
one_place() {  # FOLDER: the pairs run in a new folder under it
  local work
  work=$(mktemp -d "$1/detag-archive.XXXXXX")
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" RETURN
  if [ "$(find /usr/share/doc "${html[@]}" 2>/dev/null | wc -l)" -ge 1000 ]; then
    mkdir -p "$work/tree"
    (cd /usr/share/doc && find . "${html[@]}" -exec cp --parents -t "$work/tree" {} +)
    what="the HTML pages of /usr/share/doc"
  else
    "$bin/make_tree" "$work/tree" 10000 257000000 >/dev/null
    what="make_tree's pages"
  fi
  (cd "$work" && tar cf pages.tar tree)
  local files mb
  files=$(find "$work/tree" "${html[@]}" | wc -l)
  mb=$(du -sb "$work/tree" | awk '{printf "%.1f", $1 / 1e6}')
  echo "pages: $files files, $mb MB ($what) on $(stat -f -c %T "$work"), -j $jobs of $(nproc) processors"
  "$bin/detag-batch" -q -j "$jobs" "$work/tree"
  "$bin/detag-batch" -q -j "$jobs" -o "$work/out.tar" "$work/pages.tar"
  local tree_t=() tar_t=()
  for _ in $(seq "$runs"); do
    tree_t+=("$(seconds "$bin/detag-batch" -q -j "$jobs" "$work/tree")")
    tar_t+=("$(seconds "$bin/detag-batch" -q -j "$jobs" -o "$work/out.tar" "$work/pages.tar")")
  done
  local tree_med tar_med
  tree_med=$(printf '%s\n' "${tree_t[@]}" | median)
  tar_med=$(printf '%s\n' "${tar_t[@]}" | median)
  printf '  detag-batch -j %s TREE: %.3f s; detag-batch -j %s -o out.tar pages.tar: %.3f s (medians of %d pairs)\n' \
    "$jobs" "$tree_med" "$jobs" "$tar_med" "$runs"
  printf '  tar in, tar out / tree: %.2f (target <= %s)\n' "$(echo "$tar_med / $tree_med" | bc -l)" "$2"
  local tree_peak tar_peak
  tree_peak=$(peak_mib "$bin/detag-batch" -q -j "$jobs" "$work/tree")
  tar_peak=$(peak_mib "$bin/detag-batch" -q -j "$jobs" -o "$work/out.tar" "$work/pages.tar")
  printf '  peak memory: tree %.2f MiB, tar in and out %.2f MiB (target <= 64)\n' "$tree_peak" "$tar_peak"
  at_most "peak memory, tar in and out" "$tar_peak" 64 " MiB"
}

one_place "${TMPDIR:-/tmp}" 0.5
one_place /dev/shm 1.0
exit "$missed"
