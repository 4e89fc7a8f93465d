#!/usr/bin/env bash
# make demo: what Brightwave does to a piece of audio, through the real DLL.
#
#   tools/demo.sh [INPUT]     (make demo [INPUT=file])
#
# Builds the native tools and the 32-bit DLL, registers the DLL in a Wine
# prefix of the project's own (build/demo/wineprefix), switches processing on,
# and runs the input (or the built-in sample) through the registered DLL with
# apohost under Wine and through brightwave-render natively. The two must give
# the same samples; the loudness report is printed and the output audio and a
# picture land in build/demo/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/demo
input=${1:-}
period=480
mkdir -p "$out"

echo "== building"
cmake --preset native >/dev/null
cmake --build --preset native --target brightwave-render >/dev/null
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target UlmKORDEXAPODLL apohost >/dev/null
render=$root/build/native/bin/brightwave-render
dll=$root/build/win32/bin/UlmKORDEXAPODLL.dll
apohost=$root/build/win32/bin/apohost.exe

echo "== registering the DLL in build/demo/wineprefix"
export WINEPREFIX=$out/wineprefix WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml="
if [ ! -f "$WINEPREFIX/.bw-ready" ]; then
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.bw-ready"
fi
winpath() { wine winepath -w "$1" 2>/dev/null | tr -d '\r'; }
wine regsvr32 /s "$(winpath "$dll")"
wine reg add 'HKLM\SOFTWARE\Ulmaren\Sonavire\Brightwave' /v BrightwaveEnabled \
  /t REG_DWORD /d 1 /f >/dev/null

echo "== input"
if [ -z "$input" ]; then
  input=$out/sample.wav
  "$root/tools/make-demo-sample.sh" "$input"
  echo "built-in sample: $input"
else
  input=$(readlink -f "$input")
  echo "input: $input"
fi
# The effect runs at 44100 or 48000 Hz on stereo: anything else is converted
# first (and said so).
rate=$(soxi -r "$input")
channels=$(soxi -c "$input")
convert=()
if [ "$rate" != 44100 ] && [ "$rate" != 48000 ]; then
  echo "note: $rate Hz is resampled to 48000 Hz (the effect runs at 44100 or 48000 Hz)"
  rate=48000
  convert+=(rate -v 48000)
fi
if [ "$channels" = 1 ]; then
  convert+=(remix 1 1)
elif [ "$channels" != 2 ]; then
  echo "note: $channels channels are mixed down to stereo"
  convert+=(remix -m 1v0.5,3v0.5 2v0.5,4v0.5)
fi
sox -V1 "$input" -r "$rate" -c 2 -b 32 -e floating-point "$out/input.wav" "${convert[@]}"
sox -V1 "$out/input.wav" -t raw -r "$rate" -c 2 -b 32 -e floating-point -L "$out/input.f32"

echo "== through the registered DLL (apohost under Wine, $period-frame periods)"
wine "$apohost" --rate "$rate" --period "$period" \
  "$(winpath "$out/input.f32")" "$(winpath "$out/output-dll.f32")"
wineserver -w

echo "== through brightwave-render (native)"
"$render" "$out/input.f32" "$out/output-native.f32" --rate "$rate" --period "$period" \
  --no-report

echo "== comparing"
if cmp -s "$out/output-dll.f32" "$out/output-native.f32"; then
  echo "identical: the DLL under Wine and the native renderer gave the same samples"
  same=yes
else
  same=no
  /usr/bin/python3 - "$out/output-dll.f32" "$out/output-native.f32" <<'PY'
import sys
import numpy as np
a = np.fromfile(sys.argv[1], dtype="<f4")
b = np.fromfile(sys.argv[2], dtype="<f4")
n = min(len(a), len(b))
if len(a) != len(b):
    print(f"lengths differ: {len(a)} and {len(b)} samples")
d = np.abs(a[:n].astype(np.float64) - b[:n])
bad = np.flatnonzero(d)
if len(bad):
    print(f"{len(bad)} samples differ, largest difference {d.max():.3g}, first at frame {bad[0] // 2}")
PY
fi

sox -V1 -t raw -r "$rate" -c 2 -b 32 -e floating-point -L "$out/output-native.f32" "$out/output.wav"
echo "== loudness report"
"$render" "$out/input.f32" "$out/report-run.f32" --rate "$rate" --period "$period" --report
rm -f "$out/report-run.f32"

echo "== picture"
/usr/bin/python3 "$root/tools/demo_picture.py" "$out/input.f32" "$out/output-native.f32" "$rate" \
  "$out/brightwave-demo.png"
echo
echo "output audio: $out/output.wav"
echo "picture:      $out/brightwave-demo.png"
[ "$same" = yes ]
