# Helpers the benchmark scripts share; sourced, not run.

seconds() {  # wall seconds of the command given, its output thrown away
  # A run that fails is no fast run: it stops the benchmark (the caller's
  # set -e ends the script at the failed substitution), unless the caller
  # allows it with `|| ...`.
  local t0 t1
  t0=$(date +%s.%N)
  if ! "$@" >/dev/null 2>&1; then
    echo "benchmark run failed: $*" >&2
    return 1
  fi
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
