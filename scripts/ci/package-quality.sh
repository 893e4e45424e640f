#!/bin/sh
# The package to Debian's standard: built twice by scripts/package.sh (dpkg-buildpackage) from
# copies of this tree in two directories, some seconds apart, the source and binary packages must
# be byte-identical; lintian on the .changes (source and binaries) must report no error and no
# warning (the overrides ship in the package, each with its reason); hardening-check must pass
# every line on the packaged binary; the manual page must render without a warning.
set -eu
cd "$(dirname "$0")/../.."
. scripts/ci/lib.sh
sh scripts/install-deps.sh lintian devscripts groff-base man-db git
work=${TMPDIR:-/tmp}/korvelW618-package-quality
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}

for copy in first second-copy-elsewhere; do
    copy_tree "$work/$copy/src"
    # The unit tests, which the build would run, ran in the test command.
    DEB_BUILD_OPTIONS=nocheck sh "$work/$copy/src/scripts/package.sh" >"$work/$copy.out" 2>&1 ||
        { cat "$work/$copy.out"; fail "package build in $work/$copy"; }
    tail -n 1 "$work/$copy.out" >"$work/$copy.deb-path"
    sleep 2
done
first=$(cat "$work/first.deb-path")
second=$(cat "$work/second-copy-elsewhere.deb-path")
for built in $(cd "$(dirname "$first")" && ls ./*.deb ./*.dsc ./*.tar.*); do
    built=${built#./}
    cmp "$(dirname "$first")/$built" "$(dirname "$second")/$built" || fail "two builds of the same tree differ: $built"
    echo "reproducible: $built $(sha256sum "$(dirname "$first")/$built" | cut -d' ' -f1)"
done

echo "lintian"
lintian --fail-on error,warning --display-info "$(dirname "$first")"/*.changes | tee "$work/lintian.out"
grep -E '^[EW]:' "$work/lintian.out" && fail "lintian reports errors or warnings"

echo "hardening-check"
mkdir "$work/unpacked"
dpkg-deb -x "$first" "$work/unpacked"
binary=$(find "$work/unpacked" -type f -name korvelW618Watchdog)
objects=$(echo "$(dirname "$first")"/source/obj-*/CMakeFiles/watchdog.dir)
# No function of the watchdog has a frame big enough for stack-clash probes, so hardening-check
# can only answer "unknown" there: the flag must at least have been given.
grep -q -- -fstack-clash-protection "$objects/flags.make" ||
    fail "built without -fstack-clash-protection"
skip=
if [ "$(dpkg --print-architecture)" = amd64 ] &&
    ! readelf -n "/usr/lib/$(dpkg-architecture -q DEB_HOST_MULTIARCH)/Scrt1.o" | grep -q 'x86 feature: IBT, SHSTK'; then
    # Debian 12's C library start files carry no IBT/SHSTK property, so no program linked there
    # has it; each of the watchdog's own objects must.
    # Object file names are CMake's: no blanks.
    # shellcheck disable=SC2044
    for object in $(find "$objects" -name '*.o'); do
        readelf -n "$object" | grep -q 'x86 feature: IBT, SHSTK' || fail "$object: no control-flow protection"
    done
    echo "control-flow protection: in every object of the watchdog; the C library's start files lack it"
    skip=--nocfprotection
fi
hardening-check --verbose $skip "$binary" || fail "hardening-check"

echo "manual page"
page=$(find "$work/unpacked/usr/share/man/man8" -name '*.8.gz')
[ -n "$page" ] || fail "no manual page in the package"
warnings=$(zcat "$page" | groff -man -ww -z 2>&1)
[ -z "$warnings" ] || fail "groff: $warnings"
warnings=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man: $warnings"
echo "package quality: all passed"
