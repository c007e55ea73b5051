#!/usr/bin/env bash
# Tags of any length in bounded memory: three documents whose tags are
# SIZE_MIB each (default 1024), converted by the program with their peak
# resident memory (target at most 8 MiB), wall time and rate, each output
# compared byte for byte with the one worked out for it; then the same at
# an eighth of the size, for the time ratio (linear: about 8).
#   bench/huge_tags.sh [SIZE_MIB]
# Needs /usr/bin/time and about 4 times SIZE of free space in TMPDIR (the
# documents, the outputs and the long tags' temporary files). Exits 1 when
# a peak misses its target or an output differs; the times are reported.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
. bench/common.sh
bench_configure
cmake --build "$bench_build" -j --target detag >/dev/null
detag=$(realpath "$bench_build")/detag
work=$(mktemp -d "${TMPDIR:-/tmp}/detag-huge.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

run() {  # name size_bytes: makes the document and its expected outputs, converts, reports
  local name=$1 n=$2 fill
  fill() { head -c "$n" /dev/zero | tr '\0' "$1"; }
  case $name in
    slash_tag)  # one tag with a '/' near its end: written alone at once
      { printf 'x<A HREF='; fill h; printf '/y>z'; } >"$name.htm"
      printf 'xz' >"$name.want"
      { printf '<A HREF='; fill h; printf '/y>\r\n'; } >"$name.tagwant" ;;
    equal_tags)  # two equal tags compared in full: the first is written once
      { printf '<'; fill a; printf '><'; fill a; printf '>t'; } >"$name.htm"
      printf 't' >"$name.want"
      { printf '<'; fill a; printf '>\r\n'; } >"$name.tagwant" ;;
    unclosed)  # text, then a tag that runs to the end of the input
      { printf 'text <'; printf '/'; fill u; } >"$name.htm"
      printf 'text ' >"$name.want"
      { printf '</'; fill u; printf '\r\n'; } >"$name.tagwant" ;;
  esac
  local t0 t1 kib
  t0=$(date +%s.%N)
  kib=$(echo "$name.htm" | /usr/bin/time -f %M "$detag" 2>&1 >/dev/null | tail -1)
  t1=$(date +%s.%N)
  cmp -s "$name.txt" "$name.want" && cmp -s "${name}_tag.txt" "$name.tagwant" && ok=exact || ok=DIFFERENT
  printf '%-11s %6d MiB tags: peak %5.2f MiB (target <= 8), %6.2f s, %4.0f MB/s of input, outputs %s\n' \
    "$name" $(( n >> 20 )) "$(echo "$kib / 1024" | bc -l)" "$(echo "$t1 - $t0" | bc -l)" \
    "$(echo "$(stat -c %s "$name.htm") / 1000000 / ($t1 - $t0)" | bc -l)" "$ok"
  at_most "peak memory, $name, $(( n >> 20 )) MiB tags" "$(echo "$kib / 1024" | bc -l)" 8 " MiB"
  [ "$ok" = exact ] || { echo "$name: outputs differ from the ones worked out for it"; missed=1; }
  echo "$t1 - $t0" | bc -l >"$name.seconds"
  rm -f "$name.htm" "$name.txt" "${name}_tag.txt" "$name.want" "$name.tagwant"
}

for name in slash_tag equal_tags unclosed; do
  run "$name" $(( mib << 20 ))
  mv "$name.seconds" "$name.big"
  run "$name" $(( (mib << 20) / 8 ))
  printf '%-11s time ratio for 8 times the size: %.1f (linear: about 8)\n' "$name" \
    "$(echo "$(cat "$name.big") / $(cat "$name.seconds")" | bc -l)"
done
exit "$missed"
