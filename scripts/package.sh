#!/bin/sh
# Builds the Debian package korvel-w618-watchdog for a Debian architecture (amd64, arm64 or armhf;
# default: this machine's) and prints the path of the .deb as its last line. Other architectures
# are cross-built with Debian's cross compilers (scripts/cross.sh). The build is reproducible: time
# stamps come from SOURCE_DATE_EPOCH (default: the last commit's time, or outside git the
# changelog's), archive members are normalised, and the same commit gives the same bytes in any
# directory. Extra CMake arguments (a vendor's maintainer, say) go in WATCHDOG_CMAKE_ARGS, another
# build directory than build-package-ARCH in WATCHDOG_PACKAGE_BUILD.
# Usage: sh scripts/package.sh [ARCH]
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh g++ cmake make qtbase5-dev dpkg-dev file binutils >&2
arch=${1:-$(dpkg --print-architecture)}
cross_args=
strip=strip
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    . scripts/cross.sh
    cross_prepare "$arch"
    cross_args=$CROSS_CMAKE_ARGS
    strip=$CROSS_TRIPLET-strip
    # dpkg-buildflags and dpkg-shlibdeps answer for the target.
    DEB_HOST_ARCH=$arch
    export DEB_HOST_ARCH
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    # The last commit's time; outside a git checkout, the changelog's latest entry's.
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
        SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/changelog -S Timestamp)
fi
export SOURCE_DATE_EPOCH
export LC_ALL=C.UTF-8 TZ=UTC
umask 022

build=${WATCHDOG_PACKAGE_BUILD:-build-package-$arch}
rm -rf "$build"
mkdir -p "$build"
build=$(cd "$build" && pwd)
stage=$build/stage
. scripts/hardening.sh
# shellcheck disable=SC2086 # one word per argument
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    $cross_args ${WATCHDOG_CMAKE_ARGS:-} >&2
cmake --build "$build" -j"$(nproc)" >&2
DESTDIR=$stage cmake --install "$build" >&2

# What debhelper would do: strip, compress the manual page and the changelog, add the copyright
# and lintian's overrides, and write the control files.
package=$(sed -n 's/^Package: //p' "$build/package/control")
binary=$(find "$stage" -type f -name korvelW618Watchdog)
$strip --remove-section=.comment --remove-section=.note --strip-unneeded "$binary"
gzip -9n "$stage"/usr/share/man/man8/*.8
doc=$stage/usr/share/doc/$package
install -d "$doc" "$stage/usr/share/lintian/overrides"
install -m 644 packaging/copyright "$doc/copyright"
gzip -9nc packaging/changelog >"$doc/changelog.gz"
install -m 644 packaging/lintian-overrides "$stage/usr/share/lintian/overrides/$package"

mkdir -p "$build/shlibdeps/debian" "$stage/DEBIAN"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" >"$build/shlibdeps/debian/control"
shlibdeps_args=
[ -z "$cross_args" ] || shlibdeps_args="--admindir=$CROSS_SYSROOT/.dpkg -l$CROSS_SYSROOT/lib/$CROSS_TRIPLET -l$CROSS_SYSROOT/usr/lib/$CROSS_TRIPLET"
# shellcheck disable=SC2086 # one word per argument
shlibs=$(cd "$build/shlibdeps" && dpkg-shlibdeps $shlibdeps_args -O "$binary" | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package.sh: no library dependencies found" >&2; exit 1; }
size=$(du -k -s --apparent-size "$stage" | cut -f1)
{
    sed '/^Description:/,$d' "$build/package/control"
    echo "Architecture: $arch"
    echo "Installed-Size: $size"
    # Run through the shell every cycle: ps (procps) and killall (psmisc).
    echo "Depends: $shlibs, procps, psmisc"
    sed -n '/^Description:/,$p' "$build/package/control"
} >"$stage/DEBIAN/control"
for script in postinst prerm postrm; do
    install -m 755 "packaging/$script" "$stage/DEBIAN/$script"
done
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 md5sum >DEBIAN/md5sums)
chmod 644 "$stage/DEBIAN/md5sums" "$stage/DEBIAN/control"
find "$stage" -type d -exec chmod 755 {} +
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

deb=$build/${package}_$(sed -n 's/^Version: //p' "$stage/DEBIAN/control")_$arch.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >&2
echo "$deb"
