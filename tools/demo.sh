#!/usr/bin/env bash
# make demo: what Brightwave does to a piece of audio, through the real DLL.
#
#   tools/demo.sh [INPUT]     (make demo [INPUT=file]; INPUT may also come in
#                              the environment, so that any name passes)
#
# Builds the native tools and the 32-bit DLL, registers the DLL in a Wine
# prefix of the project's own (build/demo/wineprefix), switches processing on,
# and runs the input (or the built-in sample) through brightwave-render, which
# mixes it down to stereo and resamples it to the effect's rate where needed,
# writes the processed audio at the input's own rate and the loudness report,
# and hands on what the chain was fed. That stream goes through the registered
# DLL with apohost under Wine and through brightwave-render natively, both as
# the engine plays it (the chain's latency included): the two must give the
# same samples. Everything runs with the installer's settings: the switch, the
# output limiter and the noise guard on, full strength. The picture comes from
# the plotting module and says so under it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/demo
input=${1:-${INPUT:-}}
period=480
python=/usr/bin/python3
# What the installer turns on, for the registry and for brightwave-render.
settings=(--limiter --noise-guard)
caption="Rendered with the installer's settings: output limiter on, noise guard on, full strength"
if [ -n "$input" ] && [ -d "$input" ]; then
  echo "demo: $input is a folder; INPUT names one audio file" >&2
  exit 1
fi
mkdir -p "$out"
# Results of an earlier run never pass for this one's.
rm -f "$out/output.wav" "$out/brightwave-demo.png" "$out/report.json" "$out"/*.f32

echo "== building"
cmake --preset native >/dev/null
cmake --build --preset native --target brightwave-render brightwave-params >/dev/null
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
for value in BrightwaveEnabled Limiter NoiseGuard; do
  wine reg add 'HKLM\SOFTWARE\Ulmaren\Sonavire\Brightwave' /v "$value" \
    /t REG_DWORD /d 1 /f >/dev/null
done
wine reg add 'HKLM\SOFTWARE\Ulmaren\Sonavire\Brightwave' /v Strength \
  /t REG_DWORD /d 100 /f >/dev/null

echo "== input"
if [ -z "$input" ]; then
  input=$out/sample.wav
  "$root/tools/make-demo-sample.sh" "$input"
  echo "built-in sample: $input"
else
  if [ ! -f "$input" ]; then
    echo "demo: no such file: $input" >&2
    exit 1
  fi
  input=$(readlink -f -- "$input")
  echo "input: $input"
fi

echo "== brightwave-render (native): your file, processed, with the loudness report"
# Time-aligned and whole (the default). 32-bit float keeps anything beyond
# full scale, though the limiter keeps the output below -1 dBFS.
"$render" "$input" "$out/output.wav" --period "$period" "${settings[@]}" --encoding float \
  --no-progress --json-to "$out/report.json" --effect-input "$out/input.f32"
rate=$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["effect_rate"])' \
  "$out/report.json")

echo "== the effect's input through the registered DLL (apohost under Wine, $period-frame periods at $rate Hz)"
wine "$apohost" --rate "$rate" --period "$period" \
  "$(winpath "$out/input.f32")" "$(winpath "$out/output-dll.f32")"
wineserver -w

echo "== the same through brightwave-render (native), in engine timing as apohost plays it"
"$render" "$out/input.f32" "$out/output-native.f32" --rate "$rate" --period "$period" \
  "${settings[@]}" --engine-timing --no-report --no-progress

echo "== the same, time-aligned, for the picture"
"$render" "$out/input.f32" "$out/output-aligned.f32" --rate "$rate" --period "$period" \
  "${settings[@]}" --no-report --no-progress

echo "== comparing"
if cmp -s "$out/output-dll.f32" "$out/output-native.f32"; then
  echo "identical: the DLL under Wine and the native renderer gave the same samples"
  same=yes
else
  same=no
  "$python" - "$out/output-dll.f32" "$out/output-native.f32" <<'PY'
import sys
import numpy as np
a = np.memmap(sys.argv[1], dtype="<f4", mode="r")
b = np.memmap(sys.argv[2], dtype="<f4", mode="r")
n = min(len(a), len(b))
if len(a) != len(b):
    print(f"lengths differ: {len(a)} and {len(b)} samples")
differing, largest, first = 0, 0.0, None
for start in range(0, n, 1 << 22):
    d = np.abs(a[start:start + (1 << 22)].astype(np.float64) - b[start:start + (1 << 22)])
    bad = np.flatnonzero(d)
    if len(bad):
        differing += len(bad)
        largest = max(largest, float(d.max()))
        first = (start + bad[0]) // 2 if first is None else first
if differing:
    print(f"{differing} samples differ, largest difference {largest:.3g}, first at frame {first}")
PY
fi

echo "== picture"
"$python" "$root/tools/plotting/brightwave_plots.py" demo "$out/input.f32" \
  "$out/output-aligned.f32" "$rate" "$out/report.json" "$out/brightwave-demo.png" "$caption"
rm -f "$out/input.f32" "$out/output-dll.f32" "$out/output-native.f32" "$out/output-aligned.f32"
echo
echo "output audio: $out/output.wav"
echo "picture:      $out/brightwave-demo.png"
echo "tuning:       build/native/bin/brightwave-params (see the README)"
[ "$same" = yes ]
