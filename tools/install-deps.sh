#!/bin/sh
# Installs the Debian packages named on the command line that are missing, and
# nothing that is already there. As root it enables the i386 architecture when
# an i386 package is asked for and runs one update before installing; without
# root it prints the apt-get line to run instead.
set -eu
missing=""
need_i386=no
for pkg in "$@"; do
  case "$pkg" in *:i386) need_i386=yes ;; esac
  if ! dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $pkg"
  fi
done
if [ -z "$missing" ]; then
  exit 0
fi
add_arch=""
if [ "$need_i386" = yes ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  add_arch="dpkg --add-architecture i386 && "
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages:$missing"
  echo "run as root: ${add_arch}apt-get update && apt-get install -y$missing"
  exit 1
fi
echo "installing:$missing"
if [ -n "$add_arch" ]; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
