#!/usr/bin/env bash
# detag-batch reading a tar of pages and writing one tar, against
# detag-batch on the same pages unpacked, same -j, taking turns:
#   bench/archive.sh [RUNS] [J] [tar|warc]
# (default 7 paired runs, -j one per processor, both parts)
# The pages are those of /usr/share/doc when there are at least 1000 of
# them, else make_tree's 10,000 pages of realistic sizes (257 MB). Each
# pair is run on disk (TMPDIR, default /tmp) and in tmpfs (/dev/shm), with
# the page cache warm and the tree's outputs present from a first run.
# Prints the medians, their ratios with the targets (on disk <= 0.5, in
# tmpfs <= 1.0), the time dd takes to write the output tar's bytes again
# (the least one file takes to write there) and the peak memory of each
# (exits 1 when the archive run's peak passes 64 MiB).
# Then, on disk, the same pages as a crawl: response records in one
# .warc.gz, one gzip member a record (bench/pack_warc.py, Python's gzip),
# into a .warc.gz: MB/s of pages (target >= 200) and peak memory; and 1,
# 2, 4, 8 and 16 such archives side by side with -o DIR/ and the same -j,
# their MB/s together (which should rise, or hold, to the last), and the
# peak memory of the 16.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
runs=${1:-7}
jobs=${2:-$(nproc)}
part=${3:-all}
bench_configure
cmake --build "$bench_build" -j --target detag-batch make_tree >/dev/null
bin=$(realpath "$bench_build")

peak_mib() {  # peak resident MiB of the command given
  /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1 | awk '{printf "%.2f", $1 / 1024}'
}

html=(\( -name '*.htm' -o -name '*.HTM' -o -name '*.html' -o -name '*.HTML' \) -type f)
make_pages() {  # FOLDER: the pages copied or made there; $what says which
  if [ "$(find /usr/share/doc "${html[@]}" 2>/dev/null | wc -l)" -ge 1000 ]; then
    mkdir -p "$1"
    (cd /usr/share/doc && find . "${html[@]}" -exec cp --parents -t "$1" {} +)
    what="the HTML pages of /usr/share/doc"
  else
    "$bin/make_tree" "$1" 10000 257000000 >/dev/null
    what="make_tree's pages"
  fi
}

one_place() {  # FOLDER: the pairs run in a new folder under it
  local work
  work=$(mktemp -d "$1/detag-archive.XXXXXX")
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" RETURN
  make_pages "$work/tree"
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
  # What writing out.tar's bytes once more takes with nothing else to do,
  # one file from one thread as any tar out must be written: the kernel
  # takes writes to one file one at a time, where the tree's outputs are
  # written by every worker at once.
  local floor_t=() floor_med
  for _ in $(seq "$runs"); do floor_t+=("$(seconds dd if="$work/out.tar" of="$work/again.tar" bs=1M)"); done
  floor_med=$(printf '%s\n' "${floor_t[@]}" | median)
  rm -f "$work/again.tar"
  printf '  out.tar (%.0f MB) written again by dd bs=1M: %.3f s, the least a tar out takes here; / tree: %.2f\n' \
    "$(echo "$(stat -c %s "$work/out.tar") / 1000000" | bc -l)" "$floor_med" "$(echo "$floor_med / $tree_med" | bc -l)"
  local tree_peak tar_peak
  tree_peak=$(peak_mib "$bin/detag-batch" -q -j "$jobs" "$work/tree")
  tar_peak=$(peak_mib "$bin/detag-batch" -q -j "$jobs" -o "$work/out.tar" "$work/pages.tar")
  printf '  peak memory: tree %.2f MiB, tar in and out %.2f MiB (target <= 64)\n' "$tree_peak" "$tar_peak"
  at_most "peak memory, tar in and out" "$tar_peak" 64 " MiB"
}

warc_place() {  # FOLDER: the crawl's runs in a new folder under it
  local work
  work=$(mktemp -d "$1/detag-warc.XXXXXX")
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" RETURN
  make_pages "$work/tree"
  local files bytes
  read -r files bytes < <(/usr/bin/python3 bench/pack_warc.py "$work/tree" "$work/pages.warc.gz")
  rm -rf "$work/tree"
  printf 'crawl: %s response records, %.1f MB of pages (%s) in a %.1f MB .warc.gz on %s\n' "$files" \
    "$(echo "$bytes / 1000000" | bc -l)" "$what" "$(echo "$(stat -c %s "$work/pages.warc.gz") / 1000000" | bc -l)" \
    "$(stat -f -c %T "$work")"
  local warc=(-q -j "$jobs" -o "$work/out.warc.gz" "$work/pages.warc.gz") t=()
  "$bin/detag-batch" "${warc[@]}"
  for _ in $(seq "$runs"); do t+=("$(seconds "$bin/detag-batch" "${warc[@]}")"); done
  local med
  med=$(printf '%s\n' "${t[@]}" | median)
  printf '  detag-batch -j %s -o out.warc.gz pages.warc.gz: %.3f s, %.0f MB/s of pages (median of %d; target >= 200)\n' \
    "$jobs" "$med" "$(echo "$bytes / 1000000 / $med" | bc -l)" "$runs"
  local peak
  peak=$(peak_mib "$bin/detag-batch" "${warc[@]}")
  printf '  peak memory: %.2f MiB (target <= 64)\n' "$peak"
  at_most "peak memory, WARC in and out" "$peak" 64 " MiB"
  echo "  archives side by side, detag-batch -j $jobs -o DIR/ c1.warc.gz ... (medians of $runs):"
  local n i names
  for n in 1 2 4 8 16; do
    names=()
    for i in $(seq "$n"); do
      [ -e "$work/c$i.warc.gz" ] || ln "$work/pages.warc.gz" "$work/c$i.warc.gz"
      names+=("$work/c$i.warc.gz")
    done
    t=()
    for _ in $(seq "$runs"); do
      rm -rf "$work/out"
      t+=("$(seconds "$bin/detag-batch" -q -j "$jobs" -o "$work/out/" "${names[@]}")")
    done
    med=$(printf '%s\n' "${t[@]}" | median)
    printf '    %d: %.3f s, %.0f MB/s of pages together, %.0f MB/s per archive\n' "$n" "$med" \
      "$(echo "$n * $bytes / 1000000 / $med" | bc -l)" "$(echo "$bytes / 1000000 / $med" | bc -l)"
  done
  rm -rf "$work/out"
  peak=$(peak_mib "$bin/detag-batch" -q -j "$jobs" -o "$work/out/" "${names[@]}")
  printf '  peak memory, %d archives side by side: %.2f MiB (target <= 64)\n' "${#names[@]}" "$peak"
  at_most "peak memory, WARCs side by side" "$peak" 64 " MiB"
}

if [ "$part" != warc ]; then
  one_place "${TMPDIR:-/tmp}" 0.5
  one_place /dev/shm 1.0
fi
[ "$part" = tar ] || warc_place "${TMPDIR:-/tmp}"
exit "$missed"
