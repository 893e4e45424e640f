#!/bin/sh
# The source package, and the binary packages for amd64, arm64 and armhf on Debian 12 and 13, built
# the way Debian's build machines build them: sbuild in unshare mode, as the unprivileged user
# "builder" (made here, with subordinate user and group ids), from a tarball of the release's
# buildd system made by mmdebstrap, with no network during the build; arm64 and armhf cross-built
# from this machine's architecture (--host, the cross and nocheck profiles). Then on each build:
# lintian of the release on its .changes (no error, no warning), blhc (Debian 13's, which knows
# stack-clash and control-flow protection) on its log, and what blhc cannot see:
# each binary built for its machine, armhf's with a 64-bit time_t, a debug symbols package each.
# Each package is built once: later parts take it from build-deb-RELEASE-ARCH/ (the build log
# beside it). RELEASES and ARCHES limit the run.
set -eu
cd "$(dirname "$0")/../.."
. scripts/ci/lib.sh
sh scripts/install-deps.sh sbuild mmdebstrap uidmap file binutils dpkg-dev util-linux git >/dev/null
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}
native=$(dpkg --print-architecture)
roots=$(roots_dir)
mkdir -p "$roots"

# The build user, with subordinate ids for the user namespace its builds run in.
id builder >/dev/null 2>&1 || useradd --create-home --shell /bin/sh builder
grep -q '^builder:' /etc/subuid || usermod --add-subuids 1000000-1065535 builder
grep -q '^builder:' /etc/subgid || usermod --add-subgids 1000000-1065535 builder

# The source package, from a copy of this tree as a clean clone holds it.
rm -rf build-deb-source
mkdir -p build-deb-source
copy_tree build-deb-source/tree
(cd build-deb-source && dpkg-source -b tree >/dev/null && rm -rf tree)
distribution=$(dpkg-parsechangelog -S Distribution)
# What the build user reads and writes, in a directory it can reach wherever this tree is (a clone
# in root's home is closed to it); each build's packages are copied here afterwards.
stage=$(mktemp -d "${TMPDIR:-/tmp}/korvelW618-sbuild.XXXXXX")
trap 'rm -rf "$stage"' EXIT
chmod 755 "$stage"
cp scripts/ci/sbuild.conf build-deb-source/* "$stage/"
dsc=$(ls "$stage"/*.dsc)

# The checkers, each release's in a root of its own made once: lintian of each release built for,
# and Debian 13's blhc. Not in the build roots: sbuild would install lintian, a hundred packages,
# into each of them again after each build.
qa_root() { echo "$roots/qa-$1"; }
for release in $(echo "${RELEASES:-bookworm trixie}" trixie | tr ' ' '\n' | sort -u); do
    qa=$(qa_root "$release")
    [ -e "$qa/.root-complete" ] && continue
    mmdebstrap_root "$release" "$qa" apt "lintian$([ "$release" != trixie ] || echo ,blhc)" "" \
        >"$qa.mmdebstrap.log" 2>&1 || { tail -n 30 "$qa.mmdebstrap.log"; fail "the $release root for lintian and blhc"; }
    touch "$qa/.root-complete"
done

# build RELEASE ARCH: one build, and what is checked on it.
build() {
    release=$1
    arch=$2
    began=$(date +%s)
    out=$PWD/build-deb-$release-$arch
    work=$stage/build-$release-$arch
    tarball=$roots/sbuild-$release-$native.tar
    rm -rf "$out" "$work"
    mkdir -p "$out" "$work"
    chown builder "$work"
    set -- --build="$native" --host="$arch"
    [ "$arch" = "$native" ] || set -- "$@" --profiles=cross,nocheck
    # The architecture-independent package (the table's old name) once, with the build machine's
    # own architecture, as Debian's buildds build it with amd64's.
    [ "$arch" != "$native" ] || set -- "$@" --arch-all
    # The objects of the watchdog must all carry control-flow protection: checked in the build's
    # root, where they are (hardening-check, on the packaged binary, cannot see them through the C
    # library's start files, which lack it on Debian 12).
    # shellcheck disable=SC2016 # for the shell in the build's root
    [ "$arch" != amd64 ] || set -- "$@" --finished-build-commands='cd %SBUILD_PKGBUILD_DIR && objects=$(find obj-*/CMakeFiles/watchdog.dir -name "*.o") && [ -n "$objects" ] && for o in $objects; do readelf -n "$o" | grep -q "x86 feature: IBT, SHSTK" || { echo "$o: no control-flow protection"; exit 1; }; done && echo "control-flow protection in each of the watchdog'"'"'s objects: $objects"'
    sbuild_status=0
    # The apt cache is written by the build's root, the user namespace's first subordinate id.
    chown -R "$(sed -n 's/^builder:\([0-9]*\):.*/\1/p' /etc/subuid):$(sed -n 's/^builder:\([0-9]*\):.*/\1/p' /etc/subgid)" \
        "$roots/apt-$release"
    # parallel= given, as sbuild would add it, so that the log's environment says it: blhc then looks
    # twice as many lines ahead for the compiler command of each "Building CXX object" line, where a
    # parallel build puts it (by default it looks 10 lines ahead, and 16 jobs outrun that).
    options="parallel=$(nproc)$([ "$arch" = "$native" ] || echo ' nocheck')"
    (cd "$work" && runuser -u builder -- env SBUILD_CONFIG="$stage/sbuild.conf" \
        SBUILD_APT_CACHE="$roots/apt-$release" DEB_BUILD_OPTIONS="$options" \
        sbuild --chroot="$tarball" --dist="$distribution" "$@" "$dsc" \
        >"$out/sbuild.out" 2>&1) ||
        sbuild_status=$?
    cp -R "$work"/. "$out"/
    log=$(ls "$out"/korvel-w618-watchdog_*_"$arch".build) || { cat "$out/sbuild.out"; fail "$release $arch: sbuild"; }
    sed -n '/^| Summary /,$p' "$log"
    [ "$sbuild_status" -eq 0 ] || { cat "$out/sbuild.out"; tail -n 60 "$log"; fail "$release $arch: sbuild"; }
    deb=$(ls "$out"/korvel-w618-watchdog_*_"$arch".deb)
    # lintian of the release on the build's .changes (source and binary packages): no error, no
    # warning; informational tags are shown (Debian 13's finds the Standards-Version, Debian 12's
    # latest, out of date).
    lint=$(qa_root "$release")
    rm -rf "$lint/build-$release-$arch"
    mkdir -p "$lint/build-$release-$arch"
    cp "$out"/*.changes "$out"/*.dsc "$out"/*.tar.* "$out"/*.deb "$out"/*.buildinfo "$lint/build-$release-$arch/"
    echo "lintian (Debian $(cat "$lint/etc/debian_version")):"
    # As nobody: lintian warns of root privileges, which it does not need.
    in_debian_root "$lint" setpriv --reuid=nobody --regid=nogroup --clear-groups \
        env HOME=/tmp lintian --fail-on error,warning --display-info \
        "/build-$release-$arch/$(basename "$out"/korvel-w618-watchdog_*_"$arch".changes)" ||
        fail "$release $arch: lintian"
    echo "lintian: passed"
    # One copy a build: the releases' builds run side by side.
    qa=$(qa_root trixie)
    cp "$log" "$qa/build-$release-$arch.log"
    echo "blhc $(basename "$log"):"
    # The architecture given: blhc would take a cross build's log for one of the build machine's.
    chroot "$qa" blhc --all --debian --line-numbers --arch="$arch" "/build-$release-$arch.log" ||
        fail "$release $arch: blhc"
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
    [ "$arch" != "$native" ] || [ -f "$out/korvel-w618-hangs_$(dpkg-deb -f "$deb" Version)_all.deb" ] ||
        fail "$release $arch: no transitional package"
    echo "$release $arch: $(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends) ($(($(date +%s) - began)) s)"
}

for release in ${RELEASES:-bookworm trixie}; do
    tarball=$roots/sbuild-$release-$native.tar
    [ -e "$tarball" ] || {
        made=$(date +%s)
        # With apt's external solver (apt-utils): for a cross build sbuild would otherwise copy
        # this machine's into the root, which a root of another release cannot run.
        mmdebstrap_root "$release" "${tarball%.tar}.new.tar" buildd apt-utils "" >"$tarball.log" 2>&1 ||
            { tail -n 30 "$tarball.log"; fail "the $release build root"; }
        mv "${tarball%.tar}.new.tar" "$tarball"
        echo "$release: build root made in $(($(date +%s) - made)) s"
    }
    chmod 644 "$tarball"
done
# The releases side by side, each architecture after the other: much of a build is unpacking
# packages, which leaves a core to the other release's compiler.
mkdir -p build-deb-logs
pids=
for release in ${RELEASES:-bookworm trixie}; do
    (for arch in ${ARCHES:-amd64 arm64 armhf}; do
        echo "=== $release $arch"
        build "$release" "$arch" || exit 1
    done) >"build-deb-logs/$release.log" 2>&1 &
    pids="$pids $!"
done
status=0
for pid in $pids; do wait "$pid" || status=1; done
for release in ${RELEASES:-bookworm trixie}; do cat "build-deb-logs/$release.log"; done
[ "$status" -eq 0 ] || fail "a package build failed"
echo "sbuild: all passed"
