#!/usr/bin/env bash
# End-to-end figures for detag, each on its own line with its target:
#   bench/run.sh [SIZE_MIB]     (default 256)
# Builds a Release tree in build-bench, makes the samples in a scratch
# folder and removes them at the end. Needs valgrind and /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."
big_mib=${1:-256}
small_mib=$(( big_mib / 16 ))
[ "$small_mib" -ge 1 ] || small_mib=1

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DDETAG_BENCH=ON -DDETAG_TESTS=OFF >/dev/null
cmake --build build-bench -j >/dev/null
bin=$PWD/build-bench/detag
gen=$PWD/build-bench/make_sample

work=$(mktemp -d "${TMPDIR:-/tmp}/detag-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
"$gen" realistic $(( big_mib << 20 )) big.htm
"$gen" realistic $(( small_mib << 20 )) small.htm
"$gen" realistic 1024 tiny.htm
"$gen" realistic $(( 16 << 20 )) mixed.htm
"$gen" every_rule $(( 16 << 20 )) rules.htm

seconds() {  # seconds of wall time for the command given
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
convert() { echo "$1" | "$bin"; }

cat big.htm >/dev/null  # into the page cache for both contenders
dd_times=() detag_times=()
for _ in 1 2 3 4 5; do
  dd_times+=("$(seconds dd if=big.htm of=copy.out bs=128K)")
  detag_times+=("$(seconds convert big.htm)")
done
dd_med=$(printf '%s\n' "${dd_times[@]}" | median)
detag_med=$(printf '%s\n' "${detag_times[@]}" | median)
printf 'dd copy of %d MiB: %.3f s (median of 5)\n' "$big_mib" "$dd_med"
printf 'detag on %d MiB: %.3f s (median of 5), %.0f MB/s\n' "$big_mib" "$detag_med" \
  "$(echo "$big_mib * 1.048576 / $detag_med" | bc -l)"
printf 'time ratio detag/dd: %.2f (target <= 2.0)\n' "$(echo "$detag_med / $dd_med" | bc -l)"

small_times=()
for _ in 1 2 3 4 5; do small_times+=("$(seconds convert small.htm)"); done
small_med=$(printf '%s\n' "${small_times[@]}" | median)
printf 'linearity time(%d MiB)/time(%d MiB): %.1f (target <= 18)\n' "$big_mib" "$small_mib" \
  "$(echo "$detag_med / $small_med" | bc -l)"

instr_per_byte() {
  echo "$1" | valgrind --tool=callgrind --callgrind-out-file=cg.out "$bin" >/dev/null 2>cg.err
  local ir
  ir=$(grep -E '^(summary|totals):' cg.out | head -1 | awk '{print $2}')
  echo "$ir / $(stat -c %s "$1")" | bc -l
}
printf 'instructions per byte, realistic mix: %.2f (target <= 8)\n' "$(instr_per_byte mixed.htm)"
printf 'instructions per byte, every rule mixed: %.2f\n' "$(instr_per_byte rules.htm)"

peak_kib() {
  echo "$1" | /usr/bin/time -v "$bin" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {gsub(/ /,"",$2); print $2}'
}
big_kib=$(peak_kib big.htm)
tiny_kib=$(peak_kib tiny.htm)
printf 'peak memory, %d MiB document: %.2f MiB (target <= 4)\n' "$big_mib" "$(echo "$big_kib / 1024" | bc -l)"
printf 'peak memory, 1 KiB document: %.2f MiB; difference %.2f MiB (target <= 0.5)\n' \
  "$(echo "$tiny_kib / 1024" | bc -l)" "$(echo "($big_kib - $tiny_kib) / 1024" | bc -l)"
