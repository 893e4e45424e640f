#!/bin/sh
# The package to Debian's standard, beyond what sbuild checks on each build (scripts/ci/sbuild.sh:
# lintian, blhc): reprotest builds the package twice from a copy of this tree, the second build
# with every variation it has but one, and the binary packages must be byte-identical;
# hardening-check must pass every line on the binaries sbuild built for this machine's
# architecture (on amd64 all but control-flow protection, which sbuild checks); the manual page must render without a warning.
set -eu
cd "$(dirname "$0")/../.."
. scripts/ci/lib.sh
sh scripts/install-deps.sh reprotest disorderfs faketime locales-all diffoscope-minimal devscripts \
    groff-base man-db git dpkg-dev debhelper >/dev/null
work=${TMPDIR:-/tmp}/korvelW618-package-quality
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}
arch=$(dpkg --print-architecture)

echo "reprotest"
dpkg-checkbuilddeps 2>/dev/null ||
    DEBIAN_FRONTEND=noninteractive apt-get build-dep -y --no-install-recommends "$PWD" >/dev/null
copy_tree "$work/source"
# Varied: environment, build path, kernel, ASLR, CPU count, time (faketime), file ordering
# (disorderfs), host and domain name, home, locale, search path, time zone, umask. Not the user
# and group: reprotest calls sudo with "-h localhost", which Debian 12's sudo refuses. The unit
# tests ran in the test command and run in every native sbuild build.
(cd "$work" && reprotest --verbosity=1 --store-dir="$work/reprotest" --vary=-user_group \
    --build-command='DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -b --no-sign' source '../*.deb' -- null) \
    >"$work/reprotest.log" 2>&1 || { tail -n 60 "$work/reprotest.log"; fail "reprotest"; }
grep -E '^(INFO:reprotest:build "|INFO:reprotest.build:|INFO:reprotest:No differences|Reproduction|[0-9a-f]{64} )' \
    "$work/reprotest.log"

echo "hardening-check"
for release in bookworm trixie; do
    rm -rf "$work/unpacked"
    for package in korvel-w618-watchdog korvel-w618-failures; do
        deb=$(ls build-deb-"$release-$arch"/"$package"_*_"$arch".deb) ||
            fail "no $package for $release $arch: run scripts/ci/sbuild.sh first"
        dpkg-deb -x "$deb" "$work/unpacked"
    done
    skip=
    # Debian's C library start files carry no IBT/SHSTK property (12 and 13 alike), so no program
    # linked with them has it; sbuild checked the property on each of the watchdog's own objects.
    [ "$arch" != amd64 ] || skip=--nocfprotection
    for name in korvelW618Watchdog korvelW618Failures; do
        binary=$(find "$work/unpacked" -type f -name "$name")
        echo "$release $arch, $name:"
        hardening-check --verbose $skip "$binary" || fail "hardening-check $release $arch $name"
    done
done

echo "manual pages"
pages=$(find "$work/unpacked/usr/share/man" -name '*.[18].gz' | sort)
[ "$(echo "$pages" | wc -w)" -eq 2 ] || fail "manual pages in the packages: $pages"
for page in $pages; do
    warnings=$(zcat "$page" | groff -man -ww -z 2>&1)
    [ -z "$warnings" ] || fail "groff $(basename "$page"): $warnings"
    warnings=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man $(basename "$page"): $warnings"
done
echo "package quality: all passed"
