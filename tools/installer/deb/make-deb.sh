#!/bin/sh
# The Linux package (the installer room holds both installers: NSIS for
# Windows, this for Debian): brightwave_<version>_amd64.deb with the LV2 bundle,
# brightwave-pipewire, brightwave-render and brightwave-params, their man
# pages (help2man, from each tool's --help) and the Debian documents.
#   make-deb.sh BUILD_DIR OUT_DIR
# BUILD_DIR is a native build tree holding the built targets (build/native);
# the version comes from identity/product.h. Prints the package's path.
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

version=$(sed -n 's/^#define BW_VERSION_TEXT "\([0-9.]*\)"$/\1/p' "$root/identity/product.h")
if [ -z "$version" ]; then
  echo "make-deb: no BW_VERSION_TEXT in identity/product.h" >&2
  exit 1
fi
version=${version%.0}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
package=$out/brightwave_${version}_${arch}.deb

for file in bin/brightwave-render bin/brightwave-params bin/brightwave-pipewire \
            lib/lv2/brightwave.lv2/brightwave.so lib/lv2/brightwave.lv2/manifest.ttl \
            lib/lv2/brightwave.lv2/brightwave.ttl; do
  if [ ! -f "$build/$file" ]; then
    echo "make-deb: $build/$file is missing: build the native preset first" >&2
    exit 1
  fi
done

work=$(mktemp -d "$out/.deb-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
stage=$work/stage
umask 022

# The programs and the plugin bundle.
install -d "$stage/usr/bin" "$stage/usr/lib/brightwave" "$stage/usr/share/brightwave" \
  "$stage/usr/lib/$multiarch/lv2/brightwave.lv2" "$stage/usr/share/man/man1" \
  "$stage/usr/share/doc/brightwave" "$stage/DEBIAN"
install -m 0755 "$build/bin/brightwave-render" "$stage/usr/bin/brightwave-render"
install -m 0755 "$build/bin/brightwave-pipewire" "$stage/usr/bin/brightwave-pipewire"
# brightwave-params finds its plotting module through BRIGHTWAVE_PLOTS here.
install -m 0755 "$build/bin/brightwave-params" "$stage/usr/lib/brightwave/brightwave-params"
install -m 0644 "$root/tools/plotting/brightwave_plots.py" "$stage/usr/share/brightwave/"
cat > "$stage/usr/bin/brightwave-params" <<'WRAP'
#!/bin/sh
: "${BRIGHTWAVE_PLOTS:=/usr/share/brightwave/brightwave_plots.py}"
export BRIGHTWAVE_PLOTS
exec /usr/lib/brightwave/brightwave-params "$@"
WRAP
chmod 0755 "$stage/usr/bin/brightwave-params"
bundle=$stage/usr/lib/$multiarch/lv2/brightwave.lv2
install -m 0644 "$build/lib/lv2/brightwave.lv2/brightwave.so" "$bundle/brightwave.so"
install -m 0644 "$build/lib/lv2/brightwave.lv2/manifest.ttl" \
  "$build/lib/lv2/brightwave.lv2/brightwave.ttl" "$bundle/"

# Stripped as Debian strips: the debug information stays in the build tree.
for binary in "$stage/usr/bin/brightwave-render" "$stage/usr/lib/brightwave/brightwave-params" \
              "$bundle/brightwave.so"; do
  strip --remove-section=.comment --remove-section=.note --strip-unneeded "$binary"
done

# Man pages from --help.
man() {
  help2man --no-info --no-discard-stderr --version-string="$version" --name="$2" \
    --section=1 --output="$work/$1.1" "$3"
  gzip -9n < "$work/$1.1" > "$stage/usr/share/man/man1/$1.1.gz"
}
man brightwave-render "the Brightwave effect on audio files, offline" "$build/bin/brightwave-render"
man brightwave-params "write, dump and plot Brightwave parameter files" \
  "$build/bin/brightwave-params"
man brightwave-pipewire "Brightwave as a system-wide PipeWire sink" \
  "$build/bin/brightwave-pipewire"

# Debian's documents.
year=$(date -u +%Y)
cat > "$stage/usr/share/doc/brightwave/copyright" <<COPYRIGHT
Brightwave

Copyright (C) 2026-$year Ulmaren. All rights reserved.

This package is distributed by Ulmaren <support@ulmaren.invalid> under its
own terms; no part of it may be copied or changed without its permission.
COPYRIGHT
chmod 0644 "$stage/usr/share/doc/brightwave/copyright"
date=$(git -C "$root" log -1 --format=%cD 2>/dev/null || date -R)
cat > "$work/changelog" <<LOG
brightwave ($version) stable; urgency=medium

  * Release $version: the effect as an LV2 plugin for PipeWire, with
    brightwave-pipewire, brightwave-render and brightwave-params.

 -- Ulmaren <support@ulmaren.invalid>  $date
LOG
gzip -9n < "$work/changelog" > "$stage/usr/share/doc/brightwave/changelog.gz"

# Shared-library dependencies as Debian computes them.
mkdir -p "$work/shlibs/debian"
printf 'Source: brightwave\n\nPackage: brightwave\nArchitecture: any\n' > "$work/shlibs/debian/control"
shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$stage/usr/bin/brightwave-render" \
  "$stage/usr/lib/brightwave/brightwave-params" "$bundle/brightwave.so" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat > "$stage/DEBIAN/control" <<CONTROL
Package: brightwave
Version: $version
Architecture: $arch
Maintainer: Ulmaren <support@ulmaren.invalid>
Installed-Size: $size
Depends: $shlibs, python3, pipewire-bin, libpipewire-0.3-modules
Recommends: pipewire, wireplumber
Suggests: python3-matplotlib, python3-numpy
Section: sound
Priority: optional
Description: makes quiet audio easier to hear, system-wide
 Brightwave lifts soft speech, whispered dialogue and quiet passages while
 loud material is barely touched. This package holds the effect as an LV2
 plugin (brightwave.lv2), brightwave-pipewire, which puts it in front of
 the default PipeWire sink as a virtual sink named "Brightwave" and
 switches it live, the offline renderer brightwave-render and the tuning
 tool brightwave-params.
CONTROL
(cd "$stage" && find usr -type f -exec md5sum {} + | sort -k2) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

rm -f "$package"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$package" >/dev/null
echo "$package"
