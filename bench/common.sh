# Helpers the benchmark scripts share; sourced, not run.

# The Release tree the benchmarks build and run (DETAG_BENCH_BUILD, else
# build-bench in the checkout).
bench_build=${DETAG_BENCH_BUILD:-build-bench}
bench_configure() {
  cmake -S . -B "$bench_build" -DCMAKE_BUILD_TYPE=Release -DDETAG_BENCH=ON -DDETAG_TESTS=OFF >/dev/null
}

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

# Targets that fail the run. Only figures the machine's load cannot move
# are held to them: peak memory and counted instructions. Times and ratios
# of times swing with whatever else the machine runs, so they are printed
# with their targets and never fail the run.
missed=0
at_most() {  # FIGURE VALUE TARGET UNIT: a line "missed" when VALUE > TARGET
  if [ "$(echo "$2 > $3" | bc -l)" = 1 ]; then
    printf '%s: %.2f%s, target <= %s%s: missed\n' "$1" "$2" "$4" "$3" "$4"
    missed=1
  fi
}

# Instructions are counted by callgrind: the same count on every run of
# the same binary and input, whatever else the machine is doing.
have_counter() { command -v valgrind >/dev/null; }
no_counter_said=
say_no_counter() {
  [ -n "$no_counter_said" ] || echo "instructions per byte: skipped, valgrind not found (no instruction counter)"
  no_counter_said=1
}
