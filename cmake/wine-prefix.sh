#!/bin/sh
# Creates the template Wine prefix that every Windows test copies for itself.
#   wine-prefix.sh ROOT ARCH      (ARCH: win32 or win64)
set -eu
root=$1
arch=$2
template=$root/template
if [ -f "$template/.bw-ready" ]; then
  exit 0
fi
rm -rf "$template"
mkdir -p "$root"
export WINEPREFIX="$template" WINEARCH="$arch" WINEDEBUG=-all
# No network here: keep Wine from offering to install Mono and Gecko.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
wineboot -i >/dev/null 2>&1 || wine wineboot -i >/dev/null 2>&1
wineserver -w
touch "$template/.bw-ready"
echo "wine prefix template ready: $template ($arch)"
