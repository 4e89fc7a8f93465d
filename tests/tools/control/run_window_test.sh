#!/bin/sh
# Runs the control window's test on an X server of its own:
#   run_window_test.sh WINE-RUN WINE-ROOT TEST.exe BRIGHTWAVE.exe CONFIG.exe SHOTS-DIR DPI
# Starts Xvfb on a free display (it picks the number itself), answers the
# test's screenshot requests with ImageMagick's import (SHOTS-DIR/NAME.request
# holds the window's rectangle; NAME.png is the answer) and stops Xvfb and
# the answering loop however the test ends. The PNGs stay in SHOTS-DIR.
set -u
wine_run=$1 wine_root=$2 test_exe=$3 window_exe=$4 config_exe=$5 shots=$6 dpi=$7
rm -rf "$shots"
mkdir -p "$shots"
display_file=$shots/.display
xvfb_pid='' loop_pid=''
# shellcheck disable=SC2317  # run by the EXIT trap
stop() {
  [ -n "$loop_pid" ] && kill "$loop_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && wait "$xvfb_pid" 2>/dev/null
  rm -f "$display_file"
}
trap stop EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$display_file" >"$shots/.xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$display_file" ] && break
  sleep 0.1
done
if [ ! -s "$display_file" ]; then
  echo "run_window_test: Xvfb did not start" >&2
  cat "$shots/.xvfb.log" >&2
  exit 1
fi
DISPLAY=:$(cat "$display_file")
export DISPLAY

(
  while :; do
    for request in "$shots"/*.request; do
      [ -e "$request" ] || continue
      name=${request%.request}
      import -display "$DISPLAY" -window root -crop "$(cat "$request")" +repage "$name.tmp.png" &&
        mv "$name.tmp.png" "$name.png"
      rm -f "$request"
    done
    sleep 0.2
  done
) &
loop_pid=$!

"$wine_run" "$wine_root" "$test_exe" "$window_exe" "$config_exe" "$shots" "$dpi"
rc=$?
ls "$shots"/*.png 2>/dev/null
exit $rc
