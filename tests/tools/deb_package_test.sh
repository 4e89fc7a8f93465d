#!/bin/sh
# The Linux package: built from a native build tree by tools/installer/deb/make-deb.sh,
# named and versioned from identity/product.h, described as intended
# (dpkg-deb -I), holding exactly its files with their modes (dpkg-deb -c),
# with dependencies this Debian machine satisfies (dpkg --dry-run), clean for
# lintian (no error, no warning), and installed with dpkg into a throwaway
# root, where the installed plugin, tools and man pages work, and removed
# again without leaving a file.
#   deb_package_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -eu
src=$1
build=$(cd "$2" && pwd)
work=$3
rm -rf "$work"
mkdir -p "$work"
fail() { echo "deb_package_test: $*" >&2; exit 1; }

deb=$("$src/tools/installer/deb/make-deb.sh" "$build" "$work/out")
version=$(sed -n 's/^#define BW_VERSION_TEXT "\([0-9.]*\)"$/\1/p' "$src/identity/product.h")
version=${version%.0}
[ "$(basename "$deb")" = "brightwave_${version}_amd64.deb" ] || fail "named $(basename "$deb")"
[ "$(ls -A "$work/out")" = "$(basename "$deb")" ] || fail "make-deb left other files: $(ls -A "$work/out")"

# The description.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = brightwave ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
for dep in libc6 libstdc++6 libsndfile1 python3 pipewire-bin libpipewire-0.3-modules; do
  field Depends | tr ',' '\n' | grep -q "^ *$dep\b" || fail "Depends lacks $dep: $(field Depends)"
done
dpkg-deb -I "$deb" > "$work/info"
grep -q "Description: makes quiet audio easier to hear" "$work/info" || fail "no description"

# The files and their modes.
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sort -k3 > "$work/listing"
lv2=usr/lib/x86_64-linux-gnu/lv2/brightwave.lv2
sort -k3 > "$work/expected" <<LIST
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/brightwave-params
-rwxr-xr-x root/root ./usr/bin/brightwave-pipewire
-rwxr-xr-x root/root ./usr/bin/brightwave-render
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/brightwave/
-rwxr-xr-x root/root ./usr/lib/brightwave/brightwave-params
drwxr-xr-x root/root ./usr/lib/x86_64-linux-gnu/
drwxr-xr-x root/root ./usr/lib/x86_64-linux-gnu/lv2/
drwxr-xr-x root/root ./$lv2/
-rw-r--r-- root/root ./$lv2/brightwave.so
-rw-r--r-- root/root ./$lv2/brightwave.ttl
-rw-r--r-- root/root ./$lv2/manifest.ttl
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/brightwave/
-rw-r--r-- root/root ./usr/share/brightwave/brightwave_plots.py
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/brightwave/
-rw-r--r-- root/root ./usr/share/doc/brightwave/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/brightwave/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/brightwave-params.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/brightwave-pipewire.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/brightwave-render.1.gz
LIST
diff -u "$work/expected" "$work/listing" || fail "the package's files differ"

# Its dependencies are there on this machine (nothing is changed).
dpkg --dry-run -i "$deb" > "$work/dry-run" 2>&1 || { cat "$work/dry-run"; fail "dependencies"; }

# lintian: informational tags only.
lintian "$deb" > "$work/lintian" 2>&1 || true
if grep -E '^[EW]: ' "$work/lintian"; then
  fail "lintian reports errors or warnings"
fi

# Installed into a throwaway root.
root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
: > "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --log=/dev/null -i "$deb" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "dpkg -i into the throwaway root"; }
dpkg --root="$root" -s brightwave | grep -q '^Status: install ok installed' || fail "not installed"
"$root/usr/bin/brightwave-pipewire" --version | grep -qx "brightwave-pipewire $version" ||
  fail "the installed brightwave-pipewire"
"$root/usr/bin/brightwave-render" --help > /dev/null || fail "the installed brightwave-render"
"$root/usr/lib/brightwave/brightwave-params" --help > /dev/null || fail "the installed brightwave-params"
# /usr/bin/brightwave-params hands the program its plotting module (the
# absolute paths are those of the installed system, not of this root).
# shellcheck disable=SC2016 # the lines are matched as written, unexpanded
grep -q '^: "${BRIGHTWAVE_PLOTS:=/usr/share/brightwave/brightwave_plots.py}"$' \
  "$root/usr/bin/brightwave-params" || fail "brightwave-params does not name its plotting module"
# shellcheck disable=SC2016 # as above
grep -q '^exec /usr/lib/brightwave/brightwave-params "$@"$' "$root/usr/bin/brightwave-params" ||
  fail "brightwave-params does not run the program"
for page in brightwave-render brightwave-params brightwave-pipewire; do
  upper=$(echo "$page" | tr '[:lower:]' '[:upper:]')
  gzip -dc "$root/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH $upper " ||
    fail "$page.1 is not a man page"
done
gzip -dc "$root/usr/share/man/man1/brightwave-pipewire.1.gz" | grep -q 'uninstall' ||
  fail "brightwave-pipewire.1 lacks the commands"
# The installed plugin, found where Debian's LV2 hosts look, gives the bits
# the build tree's plugin gives.
LV2_PATH=$root/usr/lib/x86_64-linux-gnu/lv2 lv2info urn:ulmaren:brightwave > "$work/lv2info" 2>&1 ||
  { cat "$work/lv2info"; fail "lv2info of the installed plugin"; }
grep -q "Bundle: *file://$root/$lv2/" "$work/lv2info" || fail "lv2info found another bundle"
sox -n -r 48000 -c 2 -e floating-point -b 32 "$work/in.wav" synth 1 pinknoise gain -30
LV2_PATH=$root/usr/lib/x86_64-linux-gnu/lv2 lv2apply -i "$work/in.wav" -o "$work/installed.wav" \
  urn:ulmaren:brightwave
LV2_PATH=$build/lib/lv2 lv2apply -i "$work/in.wav" -o "$work/built.wav" urn:ulmaren:brightwave
# The samples, not the files: libsndfile stamps the time into a float WAV.
/usr/bin/python3 - "$src/tests/lv2" "$work" <<'PY' || fail "the installed plugin plays other bits"
import sys
sys.path.insert(0, sys.argv[1])
import lv2_test_support as s
work = sys.argv[2]
dry, installed, built = (s.read_wav(f"{work}/{n}.wav")[0] for n in ("in", "installed", "built"))
assert s.first_difference(installed, built) is None, s.first_difference(installed, built)
assert s.first_difference(installed, dry) is not None, "the installed plugin changed nothing"
PY

# Removed: no file of it left.
dpkg --root="$root" --force-depends --log=/dev/null -r brightwave > "$work/remove.log" 2>&1 ||
  { cat "$work/remove.log"; fail "dpkg -r"; }
left=$(cd "$root" && find . -path ./var -prune -o -print | sed 1d)
[ -z "$left" ] || fail "left after removal: $left"
rm -rf "$work"
echo "deb_package_test: brightwave_${version}_amd64.deb built, checked, installed and removed"
