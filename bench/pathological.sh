#!/usr/bin/env bash
# Times the worst-case documents at 1 MB and 10 MB through the conversion
# (time(10 MB)/time(1 MB) has the target at most 12, reported only), then
# runs the program on each at 10 MB for its peak memory (target at most
# 8 MiB on one processor, where the endless tags are the largest things it
# ever holds, and 32 MiB on every processor), then text of '>' on all
# processors against one (reported only). Exits 1 when a peak misses its
# target, an output is wrong or a run fails.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x /usr/bin/time ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time
fi

. bench/common.sh
bench_configure
cmake --build "$bench_build" -j --target pathological_bench detag >/dev/null
bench=$(realpath "$bench_build")/pathological_bench
detag=$(realpath "$bench_build")/detag

status=0
"$bench" || status=$?

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Peak resident KiB and wall time of the program on $tmp/in.htm; the
# command given first (taskset) picks its processors.
peak_and_time() {
  (cd "$tmp" && echo in.htm | /usr/bin/time -v "$@" "$detag" >/dev/null 2>time.out) || status=1
  rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$tmp/time.out")
  wall=$(sed -n 's/^[[:space:]]*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$tmp/time.out")
}
# On one processor the program takes the one forward pass, whose memory is
# what the endless tags could swell: at most 8 MiB. With every processor a
# file of 10 MB is converted in chunks, whose bound is 32 MiB.
echo
printf '%-32s %16s %10s %16s %10s\n' "case (10 MB, the program)" "one: peak (KB)" "time (s)" "all: peak (KB)" \
  "time (s)"
misses=()
for name in unclosed_tag only_lt slash_inside_tag_cut_by_nul cut_tags_tail_not_found \
  eof_byte_inside_long_tag identical_tags plain_text; do
  "$bench" --write "$name" $((10 * 1024 * 1024)) "$tmp/in.htm"
  peak_and_time taskset -c 0
  one_rss=$rss one_wall=$wall
  peak_and_time env
  printf '%-32s %16s %10s %16s %10s\n' "$name" "$one_rss" "$one_wall" "$rss" "$wall"
  misses+=("$(at_most "peak memory, $name at 10 MB, one processor" "$(echo "$one_rss / 1024" | bc -l)" 8 " MiB")")
  misses+=("$(at_most "peak memory, $name at 10 MB, every processor" "$(echo "$rss / 1024" | bc -l)" 32 " MiB")")
done
echo "peak memory: targets at most 8 MiB on one processor, 32 MiB on every processor, for every case"
for line in "${misses[@]}"; do
  [ -z "$line" ] || { echo "$line"; status=1; }
done

# Text of '>' with few or no '<': the target is that all processors take
# at most 1.2 times one processor on every input (reported only). Medians
# of 5 runs taking turns, each overwriting the outputs of the run before.
echo
printf '%-22s %8s %10s %10s %8s\n' "case (the program)" "MiB" "all (s)" "one (s)" "ratio"
for name in gt_without_lt gt_with_rare_lt mail_quoted_in_pre source_code; do
  for mib in 32 256; do
    "$bench" --write "$name" $((mib * 1024 * 1024)) "$tmp/in.htm"
    (cd "$tmp" && echo in.htm | "$detag" >/dev/null) || status=1
    all=() one=()
    for _ in 1 2 3 4 5; do
      all+=("$(seconds sh -c "cd '$tmp' && echo in.htm | '$detag'")")
      one+=("$(seconds sh -c "cd '$tmp' && echo in.htm | taskset -c 0 '$detag'")")
    done
    a=$(printf '%s\n' "${all[@]}" | median)
    o=$(printf '%s\n' "${one[@]}" | median)
    printf '%-22s %8s %10.3f %10.3f %8.2f\n' "$name" "$mib" "$a" "$o" "$(echo "$a / $o" | bc -l)"
  done
done
rm -f "$tmp"/in*
exit "$status"
