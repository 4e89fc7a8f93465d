#!/bin/bash
# The Wine runner (cmake/wine-run.sh) is the one place where a crashing test
# program becomes a failed test, and it cleans up after a run it had to stop.
# This proves both with crash_fixture.exe:
#   runner_check.sh WINE_RUN WINE_ROOT FIXTURE.exe SCRATCH
# The runs use a root of their own (its template a link to the real one), so
# that what a run leaves behind in runs/ is seen apart from other tests.
set -u
wine_run=$1 wine_root=$2 fixture=$3 scratch=$4
rm -rf "$scratch"
mkdir -p "$scratch"
ln -s "$(cd "$wine_root" && pwd)/template" "$scratch/template"
failed=0

run() {  # run FILTER [env...]: the runner's exit code
  env "${@:2}" "$wine_run" "$scratch" "$fixture" --gtest_filter="Fixture.$1" \
    >"$scratch/$1.log" 2>&1
}
leftovers() { find "$scratch/runs" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

run Passes; rc=$?
if [ "$rc" -ne 0 ]; then
  echo "FAIL: the passing fixture test failed (exit $rc):"; cat "$scratch/Passes.log"; failed=1
fi
for crash in AccessViolation StackOverflow ExitsEarly; do
  run "$crash"; rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "FAIL: Fixture.$crash crashed, and the runner reported a pass:"
    cat "$scratch/$crash.log"; failed=1
  else
    echo "ok: Fixture.$crash failed (exit $rc)"
  fi
done

# Its own deadline: the run is stopped and fails.
run Hangs BW_RUN_TIMEOUT=15; rc=$?
if [ "$rc" -eq 0 ]; then
  echo "FAIL: a program stopped at the runner's deadline was reported as a pass"; failed=1
else
  echo "ok: the deadline stopped Fixture.Hangs (exit $rc)"
fi

# TERM from outside, once the program runs: the trap ends the prefix's
# wineserver and removes the prefix.
env "$wine_run" "$scratch" "$fixture" --gtest_filter=Fixture.Hangs >"$scratch/term.log" 2>&1 &
runner=$!
started=
for _ in $(seq 1 600); do
  if ls "$scratch"/runs/run.*/drive_c/fixture-started >/dev/null 2>&1; then started=1; break; fi
  if ! kill -0 "$runner" 2>/dev/null; then break; fi
  sleep 0.2
done
if [ -z "$started" ]; then
  echo "FAIL: Fixture.Hangs never started under the runner:"; cat "$scratch/term.log"; failed=1
  kill -TERM "$runner" 2>/dev/null
fi
kill -TERM "$runner" 2>/dev/null
wait "$runner"; rc=$?
if [ "$rc" -eq 0 ]; then
  echo "FAIL: a run ended by TERM was reported as a pass"; failed=1
fi
n=$(leftovers)
if [ "$n" -ne 0 ]; then
  echo "FAIL: $n prefix(es) left behind in $scratch/runs:"; ls -la "$scratch/runs"; failed=1
else
  echo "ok: every run's prefix was removed"
fi
[ "$failed" -eq 0 ] && rm -rf "$scratch"
exit $failed
