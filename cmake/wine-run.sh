#!/usr/bin/env bash
# Runs one Windows program under Wine in a throwaway prefix of its own.
#   wine-run.sh ROOT PROGRAM [ARGS...]
# The prefix is a copy of ROOT/template (created by the wine_prefix_template
# test): the Windows directory is hard-linked, since nothing writes there in
# place, and everything else (registry files, user folders) is really copied,
# so a test's registry and files are its own. The copy is removed afterwards
# unless BW_KEEP_PREFIX is set.
#
# This runner is the one place that turns a crash into a failed test. Wine
# answers an unhandled exception by starting its debugger, and some crashes (a
# stack overflow) then end with exit code 0. Its report on stderr is the
# reliable sign, so stderr is watched for it; and a GoogleTest program that
# vanishes mid-run leaves its premature-exit file behind (GoogleTest creates it
# at start and removes it at a normal end).
#
# However the run ends (normally, by TERM or INT, or by its own deadline) the
# prefix's wineserver is ended and the prefix removed. CTest ends a test that
# overruns its TIMEOUT with SIGKILL, which no trap sees, so bw_add_test passes
# BW_RUN_TIMEOUT a little below that: the runner stops the program itself and
# still cleans up.
set -u
root=$(cd "$1" && pwd)
shift
template=$root/template
if [ ! -f "$template/.bw-ready" ]; then
  echo "wine-run: no prefix template at $template (run the wine_prefix_template test)" >&2
  exit 2
fi
mkdir -p "$root/runs"
run=$(mktemp -d "$root/runs/run.XXXXXX")

cleanup() {
  # Only this prefix's wineserver: other tests run theirs beside it.
  WINEPREFIX="$run" wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX="$run" wineserver -w >/dev/null 2>&1 || true
  rm -f "$run.stderr"
  if [ -z "${BW_KEEP_PREFIX:-}" ]; then
    rm -rf "$run"
  else
    echo "wine-run: prefix kept at $run" >&2
  fi
}
on_signal() {
  trap - EXIT TERM INT
  echo "wine-run: stopped by SIG$1; ending the prefix's wineserver" >&2
  [ -n "${wine_pid:-}" ] && kill -TERM "$wine_pid" 2>/dev/null
  cleanup
  exit $((128 + $2))
}
trap cleanup EXIT
trap 'on_signal TERM 15' TERM
trap 'on_signal INT 2' INT

for entry in "$template"/* "$template"/.update-timestamp; do
  [ -e "$entry" ] || continue
  [ "$(basename "$entry")" = drive_c ] && continue
  cp -a "$entry" "$run/"
done
mkdir -p "$run/drive_c"
for entry in "$template"/drive_c/*; do
  if [ "$(basename "$entry")" = windows ]; then
    cp -al "$entry" "$run/drive_c/"
  else
    cp -a "$entry" "$run/drive_c/"
  fi
done
export WINEPREFIX="$run" WINEDEBUG=${WINEDEBUG:--all}
# winemenubuilder off: a shortcut made in a test prefix must not become a
# menu entry of the machine running the tests.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=;mshtml=;winemenubuilder.exe=d}"
export BW_WINEPREFIX="$run"
export TEST_PREMATURE_EXIT_FILE='C:\bw-premature-exit'

# In the background, so that the traps run while the program is still going;
# stdin stays the runner's own.
if [ -n "${BW_RUN_TIMEOUT:-}" ]; then
  timeout -s TERM -k 10 "$BW_RUN_TIMEOUT" wine "$@" <&0 2> >(tee "$run.stderr" >&2) &
else
  wine "$@" <&0 2> >(tee "$run.stderr" >&2) &
fi
wine_pid=$!
wait "$wine_pid"
rc=$?
wine_pid=
wait
if [ -n "${BW_RUN_TIMEOUT:-}" ] && [ "$rc" -eq 124 ]; then
  echo "wine-run: the program ran past ${BW_RUN_TIMEOUT}s; stopped it and failing the test" >&2
fi
if [ "$rc" -eq 0 ] && grep -qE 'Unhandled (exception|page fault|stack overflow)|starting debugger' "$run.stderr"; then
  echo "wine-run: the program crashed (Wine's crash report above); failing the test" >&2
  rc=70
fi
if [ -e "$run/drive_c/bw-premature-exit" ]; then
  echo "wine-run: the test program ended before its tests finished; failing the test" >&2
  [ "$rc" -eq 0 ] && rc=71
fi
exit $rc
