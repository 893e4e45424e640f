#!/bin/sh
# ARM where it ships: the arm64 and armhf packages built for Debian 12 and 13 (scripts/ci/packages.sh
# leaves them in build-deb-RELEASE-ARCH/; built here if missing) installed with apt on a system of
# their own release and architecture, their dependencies from the archive, and taken through the
# boot story and the installed-package tests (scripts/ci/systemd.sh): Debian 12 in a container
# under qemu-user, Debian 13 in a virtual machine of qemu-system.
# Usage: arm-systemd.sh [RELEASE-ARCH ...]   (default: all four, bookworm-arm64 bookworm-armhf
# trixie-arm64 trixie-armhf)
set -eu
cd "$(dirname "$0")/../.."
[ "$#" -gt 0 ] || set -- bookworm-arm64 bookworm-armhf trixie-arm64 trixie-armhf
for target in "$@"; do
    release=${target%-*}
    arch=${target#*-}
    began=$(date +%s)
    echo "=== Debian $release $arch"
    deb=$(ls build-deb-"$target"/korvel-w618-watchdog_*_"$arch".deb 2>/dev/null) ||
        deb=$(sh scripts/ci/debian-build.sh "$release" "$arch" | tail -n 1)
    sh scripts/ci/systemd.sh "$release" "$deb"
    echo "=== Debian $release $arch: passed in $(($(date +%s) - began)) s"
done
