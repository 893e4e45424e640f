#!/bin/sh
# piuparts on the packages for this machine's architecture built for Debian 12 and 13
# (scripts/ci/sbuild.sh leaves them in build-deb-RELEASE-ARCH/), each in a minimal root of its
# release made by mmdebstrap: installed with its dependencies from the archive, removed, purged,
# and nothing of it may be left behind; then installed, removed, installed again and purged
# (--install-remove-install). RELEASES limits the run.
set -eu
cd "$(dirname "$0")/../.."
. scripts/ci/lib.sh
sh scripts/install-deps.sh piuparts mmdebstrap >/dev/null
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}
arch=$(dpkg --print-architecture)
roots=$(roots_dir)
mkdir -p "$roots" build-piuparts
for release in ${RELEASES:-bookworm trixie}; do
    deb=$(ls build-deb-"$release-$arch"/korvel-w618-watchdog_*_"$arch".deb) ||
        fail "no package for $release $arch: run scripts/ci/sbuild.sh first"
    base=$roots/piuparts-$release-$arch.tar.gz
    [ -e "$base" ] || {
        mmdebstrap_root "$release" "${base%.tar.gz}.new.tar.gz" minbase "" "" >"$base.log" 2>&1 ||
            { tail -n 30 "$base.log"; fail "the $release root for piuparts"; }
        mv "${base%.tar.gz}.new.tar.gz" "$base"
    }
    for test in install-purge install-remove-install; do
        began=$(date +%s)
        log=build-piuparts/$release-$test.log
        rm -f "$log"
        set -- --basetgz="$base" --distribution="$release" --mirror="$(debian_mirror) main" --no-upgrade-test
        [ "$test" = install-purge ] || set -- "$@" --install-remove-install
        # Debian 13's debconf keeps its working directory once any package has used it (here one
        # of the dependencies); this piuparts, Debian 12's, does not know that yet.
        [ "$release" = bookworm ] || set -- "$@" --ignore=/var/cache/debconf/tmp.ci/
        piuparts "$@" --log-file="$log" "$deb" >/dev/null 2>&1 ||
            { tail -n 40 "$log"; fail "piuparts $test on $release"; }
        echo "piuparts $release $arch $test: $(sed -n 's/^.* INFO: \(PASS: \)/\1/p' "$log" | paste -sd ' ') ($(($(date +%s) - began)) s)"
    done
done
