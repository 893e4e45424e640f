#!/bin/sh
# Builds the Debian source and binary packages with dpkg-buildpackage from a clean copy of this
# tree, in build-package-ARCH/ (or WATCHDOG_PACKAGE_BUILD), and prints the paths of the .debs last,
# a line each: the watchdog's (for the printers), the table's (for the collector) and the table's
# transitional package under its old name.
# ARCH (amd64, arm64 or armhf) defaults to this machine's; another is cross-built by sbuild for
# this machine's release (scripts/ci/sbuild.sh, into build-deb-RELEASE-ARCH/). A native build first installs the
# missing Build-Depends here. The vendor's choices go in the environment, where debian/rules reads
# them: WATCHDOG_PACKAGE_ROOT, WATCHDOG_MAINTAINER, WATCHDOG_LOG_KEEP_DAYS.
# Usage: sh scripts/package.sh [ARCH]
set -eu
cd "$(dirname "$0")/.."
. scripts/ci/lib.sh
arch=${1:-$(dpkg --print-architecture)}
debs() {
    ls "$1"/korvel-w618-watchdog_*_"$arch".deb "$1"/korvel-w618-failures_*_"$arch".deb "$1"/korvel-w618-hangs_*_all.deb
}
build=${WATCHDOG_PACKAGE_BUILD:-build-package-$arch}
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    release=$(. /etc/os-release && echo "$VERSION_CODENAME")
    RELEASES=$release ARCHES=$arch sh scripts/ci/sbuild.sh >&2
    debs "build-deb-$release-$arch"
    exit
fi

sh scripts/install-deps.sh dpkg-dev debhelper git >&2
if ! dpkg-checkbuilddeps >/dev/null 2>&1; then
    sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get build-dep -y --no-install-recommends "$PWD" >&2
fi
rm -rf "$build"
mkdir -p "$build"
build=$(cd "$build" && pwd)
copy_tree "$build/source"
(cd "$build/source" && dpkg-buildpackage -us -uc >&2)
debs "$build"
