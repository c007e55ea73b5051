#!/usr/bin/env bash
# detag-batch over a tree of pages, each figure with its target:
#   bench/tree.sh [RUNS]     (default 7 paired runs)
# The tree is a copy of the HTML pages under /usr/share/doc when there are
# at least 1000 of them, else make_tree's 10,000 pages of realistic sizes
# (257 MB). Outputs are already present from a first run, the page cache is
# warm, and each pair runs cp and detag-batch in turn. The tree is made in
# TMPDIR (default /tmp): TMPDIR=/dev/shm measures without the disk.
# Exits 1 when a peak memory misses its target; the times and their ratios
# are reported only (bench/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
runs=${1:-7}
bench_configure
cmake --build "$bench_build" -j --target detag detag-batch make_tree make_sample >/dev/null
bin=$(realpath "$bench_build")
work=$(mktemp -d "${TMPDIR:-/tmp}/detag-tree.XXXXXX")
trap 'rm -rf "$work"' EXIT

html=(\( -name '*.htm' -o -name '*.HTM' -o -name '*.html' -o -name '*.HTML' \) -type f)
if [ "$(find /usr/share/doc "${html[@]}" 2>/dev/null | wc -l)" -ge 1000 ]; then
  mkdir -p "$work/tree"
  (cd /usr/share/doc && find . "${html[@]}" -exec cp --parents -t "$work/tree" {} +)
  what="the HTML pages of /usr/share/doc"
else
  "$bin/make_tree" "$work/tree" 10000 257000000
  what="make_tree's pages"
fi
files=$(find "$work/tree" "${html[@]}" | wc -l)
mb=$(du -sb "$work/tree" | awk '{printf "%.1f", $1 / 1e6}')
echo "tree: $files files, $mb MB ($what) on $(stat -f -c %T "$work"); $(nproc) processors"


"$bin/detag-batch" -q "$work/tree"  # outputs present from here on
cp -rT "$work/tree" "$work/copy"
cp_t=() batch_t=()
for _ in $(seq "$runs"); do
  cp_t+=("$(seconds cp -rT "$work/tree" "$work/copy")")
  batch_t+=("$(seconds "$bin/detag-batch" -q "$work/tree")")
done
cp_med=$(printf '%s\n' "${cp_t[@]}" | median)
batch_med=$(printf '%s\n' "${batch_t[@]}" | median)
printf 'cp -rT of the tree: %.3f s; detag-batch: %.3f s (medians of %d pairs)\n' "$cp_med" "$batch_med" "$runs"
printf 'detag-batch / cp: %.2f (target <= 1.5)\n' "$(echo "$batch_med / $cp_med" | bc -l)"

peak_mib() {  # peak resident MiB of the command given
  /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1 | awk '{printf "%.2f", $1 / 1024}'
}
# Each worker converts its file with the one forward pass, whose memory is
# a few MiB whatever the file: 4 MiB a worker bounds the whole run.
workers=$(nproc)  # detag-batch's default: one per usable processor
tree_target=$(( 4 * workers ))
tree_peak=$(peak_mib "$bin/detag-batch" -q "$work/tree")
printf 'peak memory over the tree, %d workers: %.2f MiB (target <= %d)\n' "$workers" "$tree_peak" "$tree_target"
at_most "peak memory over the tree, $workers workers" "$tree_peak" "$tree_target" " MiB"

xargs_loop() {
  find "$work/tree" "${html[@]}" -print0 |
    xargs -0 -P"$(nproc)" -n1 sh -c 'printf "%s\n" "$1" | "$0" >/dev/null' "$bin/detag"
}
one_at_a_time() {
  find "$work/tree" "${html[@]}" | while read -r f; do echo "$f" | "$bin/detag" >/dev/null; done
}
xargs_s=$(seconds xargs_loop)
loop_s=$(seconds one_at_a_time)
printf 'xargs -P%d loop of detag: %.2f s; detag-batch is %.1f times faster (target >= 6)\n' "$(nproc)" "$xargs_s" \
  "$(echo "$xargs_s / $batch_med" | bc -l)"
printf 'one-at-a-time loop of detag: %.2f s; detag-batch is %.1f times faster (target >= 30)\n' "$loop_s" \
  "$(echo "$loop_s / $batch_med" | bc -l)"

"$bin/make_sample" realistic $(( 256 << 20 )) "$work/big.htm"
cat "$work/big.htm" >/dev/null
one_t=() detag_t=()
for _ in $(seq "$runs"); do
  one_t+=("$(seconds "$bin/detag-batch" -q -j 1 "$work/big.htm")")
  # detag on one processor takes the one forward pass, as each worker of
  # detag-batch does: the same work.
  detag_t+=("$(seconds sh -c "echo '$work/big.htm' | taskset -c 0 '$bin/detag'")")
done
one_med=$(printf '%s\n' "${one_t[@]}" | median)
detag_med=$(printf '%s\n' "${detag_t[@]}" | median)
printf 'one 256 MiB file: detag-batch -j 1 %.3f s, detag on one processor %.3f s: ratio %.2f (target <= 1.10)\n' \
  "$one_med" "$detag_med" "$(echo "$one_med / $detag_med" | bc -l)"
one_peak=$(peak_mib "$bin/detag-batch" -q -j 1 "$work/big.htm")
printf 'peak memory, one 256 MiB file, detag-batch -j 1: %.2f MiB (target <= 8)\n' "$one_peak"
at_most "peak memory, one 256 MiB file, detag-batch -j 1" "$one_peak" 8 " MiB"
exit "$missed"
