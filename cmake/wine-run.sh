#!/usr/bin/env bash
# Runs one Windows program under Wine in a throwaway prefix of its own.
#   wine-run.sh ROOT PROGRAM [ARGS...]
# The prefix is a copy of ROOT/template (created by the wine_prefix_template
# test): the Windows directory is hard-linked, since nothing writes there in
# place, and everything else (registry files, user folders) is really copied,
# so a test's registry and files are its own. The copy is removed afterwards
# unless BW_KEEP_PREFIX is set.
#
# A crash must fail the test: Wine answers an unhandled exception by starting
# its debugger, and some crashes (a stack overflow) then end with exit code 0.
# Its report on stderr is the reliable sign, so stderr is watched for it; and
# a GoogleTest program that vanishes mid-run leaves its premature-exit file
# behind (GoogleTest creates it at start and removes it at a normal end).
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
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=;mshtml=}"
export BW_WINEPREFIX="$run"
export TEST_PREMATURE_EXIT_FILE='C:\bw-premature-exit'
wine "$@" 2> >(tee "$run.stderr" >&2)
rc=$?
wait
if [ "$rc" -eq 0 ] && grep -qE 'Unhandled (exception|page fault|stack overflow)|starting debugger' "$run.stderr"; then
  echo "wine-run: the program crashed (Wine's crash report above); failing the test" >&2
  rc=70
fi
rm -f "$run.stderr"
if [ -e "$run/drive_c/bw-premature-exit" ]; then
  echo "wine-run: the test program ended before its tests finished; failing the test" >&2
  [ "$rc" -eq 0 ] && rc=71
fi
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
if [ -z "${BW_KEEP_PREFIX:-}" ]; then
  rm -rf "$run"
else
  echo "wine-run: prefix kept at $run" >&2
fi
exit $rc
