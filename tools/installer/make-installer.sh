#!/bin/sh
# Builds BrightwaveSetup.exe with NSIS from both Windows presets' files.
#   make-installer.sh OUT.exe WIN64_BIN WIN32_BIN
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$1
win64=$(cd "$2" && pwd)
win32=$(cd "$3" && pwd)
for f in "$win64/UlmKORDEXAPODLL.dll" "$win64/brightwave-config.exe" "$win64/Brightwave.exe" \
         "$win32/UlmKORDEXAPODLL.dll" "$win32/brightwave-config.exe" "$win32/Brightwave.exe"; do
  if [ ! -f "$f" ]; then
    echo "make-installer: $f is missing (build the win64 and win32 presets first)" >&2
    exit 1
  fi
done
command -v makensis >/dev/null || { echo "make-installer: makensis not found (Debian package nsis)" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
makensis -V2 -WX -INPUTCHARSET UTF8 \
  "-DPRODUCT_H=$root/identity/product.h" \
  "-DWIN64_BIN=$win64" "-DWIN32_BIN=$win32" \
  "-DREADME=$root/docs/windows.md" "-DOUTFILE=$out" \
  "$here/brightwave.nsi"
