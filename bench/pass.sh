#!/usr/bin/env bash
# What the one pass costs, one core, in memory, through detag_convert:
#   bench/pass.sh [--against REV] [ROUNDS]
# Without --against: GB/s, time-stamp-counter cycles per byte and per tag
# of the current tree's library (pass_bench) on the real pages of each
# folder of DETAG_PAGES (':'-separated, default /usr/share/doc) as one
# document and one conversion per page, on 32 MiB of the realistic mix and
# on 32 MiB of plain text (CR LF lines).
# With --against REV: REV is built from its own copy (git archive into a
# scratch folder), pass_bench's source of this tree is compiled against
# REV's public header and library and against this tree's alike, and the
# two run taking turns for ROUNDS rounds (default 7) on the same documents,
# each round's new/old speed a ratio (> 1: this tree is faster); printed
# are the median ratio and its spread (lowest to highest).
# Both link libdetag.a (DETAG_PASS_LIBRARY=shared: libdetag.so). Pinned to
# the processor DETAG_BENCH_CPU (default 2). Times and ratios are reported,
# never held to a target: the run fails only when a build or a conversion
# does.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
against=
if [ "${1:-}" = --against ]; then
  against=${2:?--against needs a revision}
  shift 2
fi
rounds=${1:-7}
cpu=${DETAG_BENCH_CPU:-2}
jobs=${DETAG_BENCH_JOBS:-$(nproc)}
library=${DETAG_PASS_LIBRARY:-static}
here=$PWD

bench_configure
cmake --build "$bench_build" -j "$jobs" --target pass_bench make_sample >/dev/null
gen=$(realpath "$bench_build")/make_sample

work=$(mktemp -d "${TMPDIR:-/tmp}/detag-pass.XXXXXX")
trap 'rm -rf "$work"' EXIT

# pass_bench.cc compiled by hand against the library of the tree SRC built
# in BUILD, the same way for either revision: their CMake files differ, the
# public header and the library's name do not. (The archive of an older
# revision holds objects for link-time optimisation, hence -flto.)
build_bench() {  # SRC BUILD OUT
  local lib inc=() gen_inc
  if [ "$library" = shared ]; then
    lib=$(find "$2" -name libdetag.so | head -1)
  else
    lib=$(find "$2" -name libdetag.a | head -1)
  fi
  [ -n "$lib" ] || { echo "no libdetag ($library) in $2" >&2; return 1; }
  gen_inc=$(find "$2" -path '*/include/detag/version.h' | head -1)
  [ -z "$gen_inc" ] || inc+=(-I "${gen_inc%/detag/version.h}")
  "${CXX:-c++}" -std=c++17 -O2 -flto -I "$1/include" "${inc[@]}" "$here/bench/pass_bench.cc" \
    "$lib" -Wl,-rpath,"$(dirname "$lib")" -pthread -lm -o "$3"
}
target_name=detag_$library
cmake --build "$bench_build" -j "$jobs" --target "$target_name" >/dev/null
build_bench "$here" "$bench_build" "$work/new_bench"

if [ -n "$against" ]; then
  rev=$(git rev-parse --short "$against^{commit}")
  mkdir "$work/old"
  git archive "$rev" | tar -x -C "$work/old"
  cmake -S "$work/old" -B "$work/old-build" -DCMAKE_BUILD_TYPE=Release -DDETAG_TESTS=OFF >/dev/null
  cmake --build "$work/old-build" -j "$jobs" --target "$target_name" >/dev/null
  build_bench "$work/old" "$work/old-build" "$work/old_bench"
fi

# The documents, one a line: name|pass_bench's options|its files.
"$gen" realistic $(( 32 << 20 )) "$work/mix.htm"
"$gen" plain $(( 32 << 20 )) "$work/plain.htm"
: >"$work/docs"
IFS=: read -r -a page_dirs <<<"${DETAG_PAGES-/usr/share/doc}"
n=0
for dir in "${page_dirs[@]}"; do
  [ -n "$dir" ] || continue
  n=$(( n + 1 ))
  find "$dir" -type f \( -name '*.htm' -o -name '*.html' \) | LC_ALL=C sort >"$work/pages$n.lst"
  [ -s "$work/pages$n.lst" ] || { echo "no pages in $dir" >&2; continue; }
  echo "real pages under $dir, whole||@$work/pages$n.lst" >>"$work/docs"
  echo "real pages under $dir, one conversion per page|--each|@$work/pages$n.lst" >>"$work/docs"
done
echo "realistic mix (32 MiB)||$work/mix.htm" >>"$work/docs"
echo "plain text, CR LF lines (32 MiB)||$work/plain.htm" >>"$work/docs"

gbps() { sed -n 's/.*: \([0-9.]*\) GB\/s.*/\1/p'; }

if [ -z "$against" ]; then
  echo "one core (processor $cpu), in memory, detag_convert, both outputs dropped; cycles of the time-stamp counter (constant rate, not core cycles); tags as the pass counts them"
  while IFS='|' read -r name opts file; do
    # shellcheck disable=SC2086
    taskset -c "$cpu" "$work/new_bench" --runs 11 $opts "$name" "$file"
  done <"$work/docs"
  exit 0
fi

echo "this tree against $rev, one core (processor $cpu), in memory, detag_convert, both outputs dropped, $rounds rounds taking turns; new/old speed (> 1: this tree is faster)"
while IFS='|' read -r name opts file; do
  ratios=() new=() old=()
  for r in $(seq "$rounds"); do
    # Which side goes first alternates, so that neither always runs on a
    # processor warmed by the other.
    if [ $(( r % 2 )) = 1 ]; then
      # shellcheck disable=SC2086
      a=$(taskset -c "$cpu" "$work/new_bench" --runs 5 $opts "$name" "$file" | gbps)
      # shellcheck disable=SC2086
      b=$(taskset -c "$cpu" "$work/old_bench" --runs 5 $opts "$name" "$file" | gbps)
    else
      # shellcheck disable=SC2086
      b=$(taskset -c "$cpu" "$work/old_bench" --runs 5 $opts "$name" "$file" | gbps)
      # shellcheck disable=SC2086
      a=$(taskset -c "$cpu" "$work/new_bench" --runs 5 $opts "$name" "$file" | gbps)
    fi
    new+=("$a") old+=("$b") ratios+=("$(echo "$a / $b" | bc -l)")
  done
  lo=$(printf '%s\n' "${ratios[@]}" | sort -g | head -1)
  hi=$(printf '%s\n' "${ratios[@]}" | sort -g | tail -1)
  printf '%s: %.3f GB/s against %.3f (medians), ratio %.3f (%.3f to %.3f)\n' "$name" \
    "$(printf '%s\n' "${new[@]}" | median)" "$(printf '%s\n' "${old[@]}" | median)" \
    "$(printf '%s\n' "${ratios[@]}" | median)" "$lo" "$hi"
done <"$work/docs"
