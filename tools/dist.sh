#!/bin/sh
# make dist: the release package in build/dist/:
#   BrightwaveSetup.exe                 the installer
#   Brightwave-<version>-windows.zip    both DLLs, both Brightwave.exe (the
#                                       window), brightwave-config and apohost
#                                       builds and the Windows guide as
#                                       README.md, for those who install by hand
#   SHA256SUMS
# The version comes from identity/product.h, like everything else's.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
version=$(sed -n 's/^#define BW_VERSION_TEXT "\([0-9.]*\)"$/\1/p' identity/product.h)
if [ -z "$version" ]; then
  echo "dist: no BW_VERSION_TEXT in identity/product.h" >&2
  exit 1
fi
release=${version%.0}
name=Brightwave-$release-windows
: "${CMAKE_BUILD_PARALLEL_LEVEL:=8}"
export CMAKE_BUILD_PARALLEL_LEVEL

for preset in win32 win64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target UlmKORDEXAPODLL brightwave-config apohost Brightwave
done

dist=$root/build/dist
rm -rf "$dist"
stage=$dist/stage/$name
mkdir -p "$stage/x64" "$stage/x86"
# The release carries no debug information; the build trees keep it.
for pair in "win64 x64 x86_64" "win32 x86 i686"; do
  # shellcheck disable=SC2086 # the pair splits into its three words
  set -- $pair
  for file in UlmKORDEXAPODLL.dll brightwave-config.exe apohost.exe Brightwave.exe; do
    "$3-w64-mingw32-strip" -o "$stage/$2/$file" "build/$1/bin/$file"
  done
done
# The user's README is the Windows guide; the project's README is for developers.
cp docs/windows.md "$stage/README.md"

tools/installer/make-installer.sh "$dist/BrightwaveSetup.exe" "$stage/x64" "$stage/x86"
(cd "$dist/stage" && zip -q -r -X "$dist/$name.zip" "$name")
rm -rf "$dist/stage"
(cd "$dist" && sha256sum BrightwaveSetup.exe "$name.zip" > SHA256SUMS)
echo "dist: $dist"
ls -l "$dist"
