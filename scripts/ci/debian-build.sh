#!/bin/sh
# The package built the way Debian builds packages: the source package (.dsc) made from a copy of
# this tree, then built from that .dsc in a clean root of RELEASE that holds only a minimal system,
# build-essential and what apt-get build-dep installs for the .dsc (what sbuild does); a missing
# Build-Depends fails here. For another ARCH than this machine's, a cross build with Debian's cross
# toolchain (crossbuild-essential-ARCH) and the target's build dependencies installed from the
# archive (apt-get build-dep -a ARCH), with the cross and nocheck profiles. The root is thrown away
# afterwards; the minimal system below it is made once per release and kept.
# Usage: debian-build.sh RELEASE ARCH [OUTDIR]   (prints the .deb's path last; OUTDIR default
# build-deb-RELEASE-ARCH)
set -eu
cd "$(dirname "$0")/../.."
. scripts/ci/lib.sh
release=$1
arch=$2
out=${3:-build-deb-$release-$arch}
sh scripts/install-deps.sh dpkg-dev util-linux debootstrap git >&2
base=${TMPDIR:-/tmp}/korvelW618-$release-build
make_debian_root "$release" "$base" build-essential >&2

rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
copy_tree "$out/tree"
(cd "$out" && dpkg-source -b tree >&2 && rm -rf tree)

work=$(mktemp -d "${TMPDIR:-/tmp}/korvelW618-build-XXXXXX")
root=$work/root
cleanup() {
    mountpoint -q "$root" && umount -R "$root"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
overlay_root "$base" "$work"
mkdir -p "$root/build"
cp "$out"/*.dsc "$out"/*.tar.* "$root/build/"

native=$(chroot "$root" dpkg --print-architecture)
began=$(date +%s)
# shellcheck disable=SC2016 # the inner shell's variables
in_debian_root "$root" sh -c '
    set -eu
    arch=$1
    native=$2
    export DEBIAN_FRONTEND=noninteractive
    apt() { apt-get -o Acquire::Languages=none -o APT::Install-Recommends=false -q -y "$@" >>/build/apt.log 2>&1 ||
        { tail -n 30 /build/apt.log; echo "apt-get $* failed" >&2; exit 1; }; }
    cd /build
    dpkg-source -x ./*.dsc package >/dev/null
    if [ "$arch" = "$native" ]; then
        apt update
        apt build-dep ./package
        cd package && dpkg-buildpackage -us -uc
    else
        dpkg --add-architecture "$arch"
        apt update
        apt install "crossbuild-essential-$arch"
        apt build-dep -a "$arch" -P cross,nocheck ./package
        cd package && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -a "$arch" -Pcross,nocheck
    fi
' debian-build "$arch" "$native" >"$out/build.log" 2>&1 ||
    { tail -n 60 "$out/build.log" >&2; echo "FAIL: the $release $arch build in a clean root" >&2; exit 1; }
cp "$root"/build/*.deb "$root"/build/*.changes "$root"/build/*.buildinfo "$root"/build/*.dsc "$root"/build/*.tar.* "$out/"
# The stand-in service the build made beside the watchdog, for the proofs that install the package.
mkdir -p "$out/standin"
cp "$root"/build/package/obj-*/standin/korvelW618Service "$out/standin/"
echo "$release $arch: built in a clean root in $(($(date +%s) - began)) s" >&2
ls "$out"/korvel-w618-watchdog_*_"$arch".deb
