#!/bin/sh
# make dist in a fresh clone of the repository's committed state: the
# package must come out of the sources alone, named by the identity header's
# version, with checksums that hold.
#   dist_clean_clone.sh REPOSITORY WORKDIR
set -eu
repo=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
git clone -q --no-hardlinks "$repo" "$work/clone"
cd "$work/clone"
if ! make --no-print-directory dist-run > "$work/dist.log" 2>&1; then
  tail -40 "$work/dist.log"
  echo "dist_clean_clone: make dist failed (log: $work/dist.log)" >&2
  exit 1
fi
version=$(sed -n 's/^#define BW_VERSION_TEXT "\([0-9.]*\)"$/\1/p' identity/product.h)
name=Brightwave-${version%.0}-windows
cd build/dist
ls -l
sha256sum -c SHA256SUMS
deb=brightwave_${version%.0}_amd64.deb
[ "$(awk '{print $2}' SHA256SUMS | sort | tr '\n' ' ')" = "$(printf '%s\n' BrightwaveSetup.exe "$name.zip" "$deb" | sort | tr '\n' ' ')" ] || {
  echo "dist_clean_clone: SHA256SUMS does not list exactly the installer, $name.zip and $deb" >&2; exit 1; }
unzip -Z1 "$name.zip" | sort > "$work/listing"
cat > "$work/expected" <<LIST
$name/
$name/README.md
$name/x64/
$name/x64/Brightwave.exe
$name/x64/UlmKORDEXAPODLL.dll
$name/x64/apohost.exe
$name/x64/brightwave-config.exe
$name/x86/
$name/x86/Brightwave.exe
$name/x86/UlmKORDEXAPODLL.dll
$name/x86/apohost.exe
$name/x86/brightwave-config.exe
LIST
sort -o "$work/expected" "$work/expected"
diff -u "$work/expected" "$work/listing"
# Each program of its width, and the header's version in the DLLs' and the
# installer's version resources (UTF-16 there).
unzip -q -o "$name.zip" -d "$work/unpacked"
python3 - "$work/unpacked/$name" "$version" BrightwaveSetup.exe <<'PY'
import struct, sys
folder, version, installer = sys.argv[1:4]
machines = {"x64": 0x8664, "x86": 0x14C}
for width, machine in machines.items():
    for name in ("UlmKORDEXAPODLL.dll", "brightwave-config.exe", "apohost.exe", "Brightwave.exe"):
        data = open(f"{folder}/{width}/{name}", "rb").read()
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        found = struct.unpack_from("<H", data, pe + 4)[0]
        assert found == machine, f"{width}/{name}: machine {found:#x}, not {machine:#x}"
for path in (f"{folder}/x64/UlmKORDEXAPODLL.dll", f"{folder}/x86/UlmKORDEXAPODLL.dll", installer):
    assert version.encode("utf-16-le") in open(path, "rb").read(), f"{path} lacks version {version}"
PY
# The zip's README is the guide for Windows users, not the developers' text.
cmp "$work/unpacked/$name/README.md" "$work/clone/docs/windows.md"
echo "dist from a clean clone: $name.zip and BrightwaveSetup.exe"
rm -rf "$work"
