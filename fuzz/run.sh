#!/usr/bin/env bash
# Builds a fuzzer with clang++ in build-fuzz and runs it.
#
#   [DETAG_FUZZER=warc_fuzzer] fuzz/run.sh [SECONDS [JOBS [WORKDIR]]]
#
# DETAG_FUZZER picks the fuzzer: convert_fuzzer (the pass, the default) or
# warc_fuzzer (reading and writing WARC files, built where zlib is found),
# each with its own seeds and kept inputs (fuzz/corpus/, fuzz/warc_corpus/).
# SECONDS is each job's run time (default 60), JOBS how many run side by
# side (default 1). New inputs go to WORKDIR/corpus, never into the repo:
# pick the few worth keeping into fuzz/corpus/ by hand. A broken property
# stops the run with the input saved under WORKDIR/artifacts/ (put it into
# fuzz/crashes/ and the test suite replays it) and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}
own_work=0
if [ -z "${3:-}" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/detag-fuzz.XXXXXX")
  own_work=1
else
  work=$3
fi
work=$(mkdir -p "$work" && cd "$work" && pwd)
repo=$(pwd)
fuzzer=${DETAG_FUZZER:-convert_fuzzer}
case $fuzzer in
  convert_fuzzer) kept=fuzz/corpus dict=(-dict="$repo/fuzz/detag.dict") ;;
  warc_fuzzer) kept=fuzz/warc_corpus dict=() ;;
  *) echo "fuzz/run.sh: no fuzzer named '$fuzzer' (convert_fuzzer, warc_fuzzer)" >&2; exit 2 ;;
esac

CXX=${CXX:-clang++} cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDETAG_FUZZ=ON -DDETAG_TESTS=OFF >/dev/null
cmake --build build-fuzz -j --target "$fuzzer" >/dev/null

# The golden documents as seeds, each at the smallest, a small and the
# largest block size (the first byte picks it).
mkdir -p "$work/corpus" "$work/seeds" "$work/artifacts"
if [ "$fuzzer" = convert_fuzzer ]; then
  for f in tests/golden/*.html; do
    for b in 00 06 ff; do
      { printf "\\x$b"; cat "$f"; } >"$work/seeds/$(basename "$f" .html)_$b"
    done
  done
fi

args=("${dict[@]}" -max_len=8192 -timeout=10 -max_total_time="$seconds"
  -print_final_stats=1 -artifact_prefix="$work/artifacts/"
  "$work/corpus" "$repo/$kept" "$work/seeds")
echo "$fuzzer: fuzzing for ${seconds}s with $jobs job(s) in $work"
status=0
if [ "$jobs" -gt 1 ]; then
  (cd "$work" && "$repo/build-fuzz/$fuzzer" -jobs="$jobs" -workers="$jobs" "${args[@]}") || status=$?
  logs=("$work"/fuzz-*.log)
else
  "$repo/build-fuzz/$fuzzer" "${args[@]}" 2>"$work/fuzz-0.log" || status=$?
  logs=("$work/fuzz-0.log")
fi

runs=0
for log in "${logs[@]}"; do
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  runs=$((runs + ${n:-0}))
done
crashes=$(find "$work/artifacts" -type f | wc -l)
echo "executions: $runs, inputs kept: $(find "$work/corpus" -type f | wc -l), crashes: $crashes"
times  # user and system time of this shell, then of the fuzzer processes
if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then
  tail -n 40 "${logs[@]}" >&2
  ls -l "$work/artifacts" >&2
  exit 1
fi
# A clean run in a folder of our own leaves nothing behind.
if [ "$own_work" -eq 1 ]; then rm -rf "$work"; fi
