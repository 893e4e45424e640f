#!/bin/sh
# Source and binary packages for amd64, arm64 and armhf on Debian 12 and 13, each built from its
# .dsc in a clean root of its release (scripts/ci/debian-build.sh: only build-essential and the
# Build-Depends; arm64 and armhf cross-built with the cross and nocheck profiles). lintian on each
# .changes must report no error and no warning; each binary must be for its architecture, armhf's
# with a 64-bit time_t. RELEASES and ARCHES limit the run.
set -eu
cd "$(dirname "$0")/../.."
# Installed here first: the releases' builds run side by side and must not both call apt.
sh scripts/install-deps.sh lintian file binutils dpkg-dev util-linux debootstrap debian-archive-keyring git >/dev/null
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}
# build_release RELEASE: every architecture's packages for RELEASE, one after another.
build_release() {
    release=$1
    for arch in ${ARCHES:-amd64 arm64 armhf}; do
        began=$(date +%s)
        out=build-deb-$release-$arch
        deb=$(sh scripts/ci/debian-build.sh "$release" "$arch" "$out" | tail -n 1)
        [ -f "$deb" ] || fail "$release $arch: no package"
        lintian --fail-on error,warning "$out"/*.changes >"$out/lintian.out" 2>&1 ||
            { cat "$out/lintian.out"; fail "$release $arch: lintian"; }
        grep -E '^[EW]:' "$out/lintian.out" && fail "$release $arch: lintian reports errors or warnings"
        rm -rf "$out/unpacked"
        dpkg-deb -x "$deb" "$out/unpacked"
        binary=$(find "$out/unpacked" -type f -name korvelW618Watchdog)
        case "$arch" in amd64) machine='x86-64' ;; arm64) machine='ARM aarch64' ;; armhf) machine='ARM, EABI5' ;; esac
        file "$binary" | grep -q "$machine" || fail "$release $arch: $(file "$binary")"
        if [ "$arch" = armhf ]; then
            # With a 64-bit time_t the C library's time and file-status calls are the *64 ones.
            readelf --dyn-syms -W "$binary" | grep -Eq '__(clock_gettime|stat|localtime_r)64' ||
                fail "$release armhf: built with a 32-bit time_t"
        fi
        [ -f "$out/korvel-w618-watchdog-dbgsym_$(dpkg-deb -f "$deb" Version)_$arch.deb" ] ||
            fail "$release $arch: no debug symbols package"
        echo "$release $arch: $(basename "$deb") built in a clean root, lintian clean, Depends: $(dpkg-deb -f "$deb" Depends) ($(($(date +%s) - began)) s)"
    done
}

# The releases side by side: most of the time goes into downloading and unpacking packages.
mkdir -p build-deb-logs
pids=
for release in ${RELEASES:-bookworm trixie}; do
    build_release "$release" >"build-deb-logs/$release.log" 2>&1 &
    pids="$pids $!"
done
status=0
for pid in $pids; do
    wait "$pid" || status=1
done
for release in ${RELEASES:-bookworm trixie}; do
    echo "--- $release"
    cat "build-deb-logs/$release.log"
done
[ "$status" -eq 0 ] || fail "a package build failed"
echo "packages: all passed"
