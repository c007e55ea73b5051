#!/usr/bin/env bash
# End-to-end figures for detag, each on its own line with its target:
#   bench/run.sh [SIZE_MIB [PAIRS]]     (default 256 MiB, 11 pairs)
# Builds a Release tree in build-bench (DETAG_BENCH_BUILD), makes the
# samples in a scratch folder (TMPDIR, default /tmp) and removes them at the
# end, and writes the bar chart bench/throughput.svg. Every timed run
# overwrites the outputs of the run before, as a user's second run does.
# Needs taskset and /usr/bin/time; valgrind counts the instructions (without
# it they are skipped); html2text, lynx and w3m are timed when installed.
# Exits 1 when a peak memory or the instructions per byte on real pages
# miss their targets (bench/README.md says which fail and which are only
# reported).
#
# DETAG_PAGES, a list of folders separated by ':', adds the instructions
# per byte on real pages: for each folder, 4 MiB of its .htm and .html
# files, taken evenly over the folder's files in path order. The cost of
# the one pass in memory (bench/pass.sh) comes last, on those folders'
# pages, the mix and plain text.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
pass_script=$PWD/bench/pass.sh
big_mib=${1:-256}
pairs=${2:-11}
small_mib=$(( big_mib / 16 ))
[ "$small_mib" -ge 1 ] || small_mib=1
chart=$PWD/bench/throughput.svg

bench_configure
cmake --build "$bench_build" -j >/dev/null
bin=$(realpath "$bench_build")/detag
gen=$(realpath "$bench_build")/make_sample

work=$(mktemp -d "${TMPDIR:-/tmp}/detag-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
"$gen" realistic $(( big_mib << 20 )) big.htm
"$gen" realistic $(( small_mib << 20 )) small.htm
"$gen" realistic 1024 tiny.htm
"$gen" realistic $(( 1 << 20 )) one.htm
"$gen" realistic $(( 4 << 20 )) mixed.htm
"$gen" every_rule $(( 4 << 20 )) rules.htm

convert() { echo "$1" | "$bin"; }
convert_one() { echo "$1" | taskset -c 0 "$bin"; }  # one processor: the one forward pass
mbps() { echo "$1 * 1.048576 / $2" | bc -l; }        # MiB of input in seconds -> MB/s

cat big.htm >/dev/null  # into the page cache for every contender
convert big.htm >/dev/null; dd if=big.htm of=copy.out bs=128K 2>/dev/null  # outputs present
# Pairs taking turns, so that a drift of the machine's speed hits both.
dd_t=() all_t=() one_t=() cat_t=()
for _ in $(seq "$pairs"); do
  dd_t+=("$(seconds dd if=big.htm of=copy.out bs=128K)")
  all_t+=("$(seconds convert big.htm)")
done
for _ in $(seq $(( (pairs + 1) / 2 ))); do
  one_t+=("$(seconds convert_one big.htm)")
  cat_t+=("$(seconds sh -c 'cat big.htm >copy.out')")
done
dd_med=$(printf '%s\n' "${dd_t[@]}" | median)
all_med=$(printf '%s\n' "${all_t[@]}" | median)
one_med=$(printf '%s\n' "${one_t[@]}" | median)
cat_med=$(printf '%s\n' "${cat_t[@]}" | median)
cpus=$(nproc)
printf 'dd bs=128K copy of %d MiB: %.3f s (median of %d, taking turns with detag)\n' "$big_mib" "$dd_med" "$pairs"
printf 'detag, %d workers: %.3f s, %.0f MB/s; detag/dd %.2f (target <= 1.3)\n' "$cpus" "$all_med" \
  "$(mbps "$big_mib" "$all_med")" "$(echo "$all_med / $dd_med" | bc -l)"
printf 'detag, one worker: %.3f s, %.0f MB/s; detag/dd %.2f\n' "$one_med" "$(mbps "$big_mib" "$one_med")" \
  "$(echo "$one_med / $dd_med" | bc -l)"

small_t=()
for _ in $(seq "$pairs"); do small_t+=("$(seconds convert small.htm)"); done
small_med=$(printf '%s\n' "${small_t[@]}" | median)
printf 'linearity time(%d MiB)/time(%d MiB): %.1f (target <= 18)\n' "$big_mib" "$small_mib" \
  "$(echo "$all_med / $small_med" | bc -l)"

instr_per_byte() {
  echo "$1" | taskset -c 0 valgrind --tool=callgrind --callgrind-out-file=cg.out "$bin" >/dev/null 2>cg.err
  local ir
  ir=$(grep -E '^(summary|totals):' cg.out | head -1 | awk '{print $2}')
  echo "$ir / $(stat -c %s "$1")" | bc -l
}
# Instructions per byte on real pages, held to at most this. It was 10 until
# a tag just read was compared, logged and laid out from its input bytes
# rather than from the copy just stored: 0.6 more instructions a byte
# (9.43 -> 10.03 on /usr/share/doc), 8 to 10% less time, since those loads
# no longer wait for the stores before them.
ipb_target=10.5
if have_counter; then
  # The generated mix has a tag every 22 bytes, each matching a layout rule
  # more often than on real pages: its figure is shown against the target
  # of real pages, not held to it.
  printf 'instructions per byte, one worker, realistic mix (4 MiB): %.2f (target <= %s on real pages; reported only)\n' \
    "$(instr_per_byte mixed.htm)" "$ipb_target"
  printf 'instructions per byte, one worker, every rule mixed (4 MiB): %.2f\n' "$(instr_per_byte rules.htm)"
else
  say_no_counter
fi
IFS=: read -r -a page_dirs <<<"${DETAG_PAGES:-}"
for dir in "${page_dirs[@]}"; do
  [ -n "$dir" ] || continue
  have_counter || { say_no_counter; break; }
  find "$dir" -type f \( -name '*.htm' -o -name '*.html' \) | LC_ALL=C sort >pages.lst
  [ -s pages.lst ] || { echo "no pages in $dir" >&2; continue; }
  # Every k-th file, k as large as leaves twice the 4 MiB wanted.
  total=$(tr '\n' '\0' <pages.lst | xargs -0 cat | wc -c)
  step=$(( total / (8 << 20) )); [ "$step" -ge 1 ] || step=1
  # (head stops cat early, and xargs would say so.)
  awk -v k="$step" '(NR - 1) % k == 0' pages.lst | tr '\n' '\0' | { xargs -0 cat 2>/dev/null || true; } |
    head -c $(( 4 << 20 )) >real.htm
  tags=$(tr -cd '<' <real.htm | wc -c)
  figure="instructions per byte, one worker, real pages under $dir"
  ipb=$(instr_per_byte real.htm)
  printf '%s (%.1f MiB, a tag every %.0f bytes): %.2f (target <= %s)\n' "$figure" \
    "$(echo "$(stat -c %s real.htm) / 1048576" | bc -l)" "$(echo "$(stat -c %s real.htm) / $tags" | bc -l)" "$ipb" "$ipb_target"
  at_most "$figure" "$ipb" "$ipb_target" ""
done

peak_kib() {
  echo "$1" | /usr/bin/time -v "$bin" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {gsub(/ /,"",$2); print $2}'
}
peak_big=$(echo "$(peak_kib big.htm) / 1024" | bc -l)
printf 'peak memory, %d MiB document, %d workers: %.2f MiB (target <= 32)\n' "$big_mib" "$cpus" "$peak_big"
at_most "peak memory, $big_mib MiB document, $cpus workers" "$peak_big" 32 " MiB"
peak_tiny=$(echo "$(peak_kib tiny.htm) / 1024" | bc -l)
printf 'peak memory, 1 KiB document: %.2f MiB (target <= 4)\n' "$peak_tiny"
at_most "peak memory, 1 KiB document" "$peak_tiny" 4 " MiB"

# The chart: MB/s of input. The general HTML-to-text converters are timed
# on a 1 MiB document, as they take seconds per megabyte.
bars=("cat|$(mbps "$big_mib" "$cat_med")" "dd bs=128K|$(mbps "$big_mib" "$dd_med")"
      "detag, 1 worker|$(mbps "$big_mib" "$one_med")" "detag, $cpus workers|$(mbps "$big_mib" "$all_med")")
for tool in "html2text one.htm" "lynx -dump -force_html one.htm" "w3m -dump -T text/html one.htm"; do
  name=${tool%% *}
  command -v "$name" >/dev/null || continue
  # Another program's failure on the sample is its own affair: say so.
  t=$(seconds timeout 300 $tool) || { echo "${tool% *} on 1 MiB: failed"; continue; }
  printf '%s on 1 MiB: %.2f s, %.1f MB/s\n' "${tool% *}" "$t" "$(mbps 1 "$t")"
  bars+=("${tool% *} (1 MiB)|$(mbps 1 "$t")")
done
printf '%s\n' "${bars[@]}" | awk -F'|' -v title="MB/s of input, $big_mib MiB of pages, page cache warm, $cpus processors" '
  { name[NR] = $1; v[NR] = $2; if ($2 > max) max = $2 }
  END {
    w = 720; left = 230; bar = 26; gap = 12; top = 44; h = top + NR * (bar + gap) + 16
    printf "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"sans-serif\" font-size=\"13\">\n", w, h
    printf "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
    printf "<text x=\"10\" y=\"24\" font-size=\"15\">%s</text>\n", title
    for (i = 1; i <= NR; i++) {
      y = top + (i - 1) * (bar + gap); len = (w - left - 90) * v[i] / max
      color = (name[i] ~ /^detag/) ? "#2b6cb0" : "#a0aec0"
      printf "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n", left - 8, y + 18, name[i]
      printf "<rect x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"%s\"/>\n", left, y, len, bar, color
      printf "<text x=\"%.1f\" y=\"%d\">%.0f</text>\n", left + len + 6, y + 18, v[i]
    }
    print "</svg>"
  }' >"$chart"
echo "chart: bench/throughput.svg"
# Its own build and samples; DETAG_PAGES as given here, even when empty.
DETAG_PAGES=${DETAG_PAGES:-} DETAG_BENCH_BUILD=$(dirname "$bin") "$pass_script"
exit "$missed"
