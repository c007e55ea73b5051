#!/usr/bin/env bash
# Times the worst-case documents at 1 MB and 10 MB through the conversion
# (time(10 MB)/time(1 MB) must stay at most 12), then runs the program on
# each at 10 MB to show its peak memory; the endless tags are the largest
# things it ever holds.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x /usr/bin/time ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DDETAG_BENCH=ON -DDETAG_TESTS=OFF >/dev/null
cmake --build build-bench -j --target pathological_bench detag >/dev/null

status=0
build-bench/pathological_bench || status=$?

bench=$(pwd)/build-bench/pathological_bench
detag=$(pwd)/build-bench/detag
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo
printf '%-32s %14s %10s\n' "case (10 MB, the program)" "peak RSS (KB)" "time (s)"
for name in unclosed_tag only_lt slash_inside_tag_cut_by_nul cut_tags_tail_not_found \
  eof_byte_inside_long_tag identical_tags plain_text; do
  "$bench" --write "$name" $((10 * 1024 * 1024)) "$tmp/in.htm"
  (cd "$tmp" && echo in.htm | /usr/bin/time -v "$detag" >/dev/null 2>time.out) || status=1
  rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$tmp/time.out")
  wall=$(sed -n 's/^[[:space:]]*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$tmp/time.out")
  printf '%-32s %14s %10s\n' "$name" "$rss" "$wall"
done

# Text of '>' with few or no '<': on no input may all processors take more
# than 1.2 times one processor. Medians of 5 runs taking turns, each
# overwriting the outputs of the run before.
. bench/common.sh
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
