#!/bin/sh
# Runs every fuzz target of the native-fuzz build for SECONDS each (default
# 60) from its seed corpus, new inputs kept in build/native-fuzz/fuzz-runs,
# and prints one line per target: executions, executions per second,
# coverage (edges and features) and the corpus it ended with. Exits non-zero
# when a target found a fault (its report and the input are left beside the
# corpus).
#   tools/run-fuzzers.sh [SECONDS] [TARGET...]
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
build=$root/build/native-fuzz
runs=$build/fuzz-runs
targets=${*:-core_ops stream param_loader ceiling_csv}
mkdir -p "$runs"
failed=""
printf '%-14s %12s %10s %8s %8s %10s\n' target executions exec/s cov ft corpus
for t in $targets; do
  bin=$build/bin/fuzz_$t
  if [ ! -x "$bin" ]; then echo "$t: $bin is missing (build the native-fuzz preset)"; failed="$failed $t"; continue; fi
  mkdir -p "$runs/$t"
  log=$runs/$t.log
  extra=""
  [ "$t" = param_loader ] && extra="-max_len=40000"  # longer than the loader reads
  (cd "$runs" && "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 $extra -artifact_prefix="$runs/$t-" "$runs/$t" "$root/tests/fuzz/corpus/$t") >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -aE '^#[0-9]+' "$log" | tail -1)
  field() { echo "$last" | awk -v k="$1:" '{ for (i = 1; i < NF; i++) if ($i == k) { print $(i + 1); exit } }'; }
  cov=$(field cov)
  ft=$(field ft)
  corp=$(field corp)
  printf '%-14s %12s %10s %8s %8s %10s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}"
  if [ $rc -ne 0 ]; then echo "  $t FAILED (exit $rc): see $log"; failed="$failed $t"; fi
done
[ -z "$failed" ] || { echo "fuzz targets that failed:$failed"; exit 1; }
