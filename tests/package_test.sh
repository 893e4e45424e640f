#!/bin/sh
# The package, end to end: builds it with scripts/package.sh (dpkg-buildpackage) for a scratch
# package root, checks the tree debhelper staged, the unit, the package's contents and
# dependencies, installs it into a scratch dpkg root (no systemd runs there), runs the installed
# watchdog with the stand-in service, and removes it again; then upgrades the fleet table's old
# package to the transitional one, whose old name still runs the table.
# Usage: package_test.sh SOURCE_DIR WORK_DIR
set -eu
src=$1
work=$2
arch=$(dpkg --print-architecture)
root=$work/root # compiled into the watchdog; made a link to the same path inside the dpkg root
dpkgroot=$work/dpkgroot
unit=korvelW618Watchdog.service
package=korvel-w618-watchdog

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}
. "$src/tests/wait_for.sh"
starts() { wc -l 2>/dev/null <"$root/standin/starts" || echo 0; }
messages() { cat "$root"/log/*.log 2>/dev/null | sed 's/^[^)]*) //'; }
has_starts() { [ "$(starts)" -eq "$1" ]; }
has_lines() { [ "$(messages | wc -l)" -ge "$1" ]; }
is_standin() { [ "$(cat "/proc/$1/comm" 2>/dev/null)" = korvelW618Servi ]; }
gone() { ! is_standin "$1"; }

watchdog=
cleanup() {
    [ -n "$watchdog" ] && kill -KILL "$watchdog" 2>/dev/null
    if [ -e "$root/standin/starts" ]; then
        while read -r pid; do
            is_standin "$pid" && kill -KILL "$pid"
        done <"$root/standin/starts"
    fi
    wait 2>/dev/null || :
}
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$work"
# The package as scripts/package.sh builds it, for the scratch root; its build tree and stage too.
# The unit tests it would run have run already.
DEB_BUILD_OPTIONS=nocheck WATCHDOG_PACKAGE_BUILD="$work/build" WATCHDOG_PACKAGE_ROOT=$root \
    sh "$src/scripts/package.sh" >"$work/package.out" 2>&1 || fail "package.sh: $(tail -n 40 "$work/package.out")"
deb=$(tail -n 3 "$work/package.out" | grep '/korvel-w618-watchdog_[^/]*\.deb$') || fail "package.sh printed no watchdog's package"
tail -n 3 "$work/package.out" | grep -q '/korvel-w618-failures_[^/]*\.deb$' || fail "package.sh printed no table's package"

echo "staged install tree"
stage=$work/build/source/debian/$package
# Where this release's debhelper puts units: /lib on Debian 12, /usr/lib from Debian 13 on.
unitdir=$(cd "$stage" && find . -path "*/systemd/system/$unit" | sed 's#/[^/]*$##')
[ -n "$unitdir" ] || fail "no unit in the staged tree"
unitdir=${unitdir#.}
expected=$(printf '%s\n' "644 .$unitdir/$unit" "755 .$root/bin/korvelW618Watchdog" \
    "644 ./usr/share/doc/$package/changelog.gz" "644 ./usr/share/doc/$package/copyright" \
    "644 ./usr/share/lintian/overrides/$package" "644 ./usr/share/man/man8/korvelW618Watchdog.8.gz" \
    "644 ./usr/lib/tmpfiles.d/$package.conf" "644 ./usr/lib/systemd/catalog/$package.catalog" | sort)
actual=$(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%m %p\n' | sort)
[ "$actual" = "$expected" ] || fail "staged files: $actual; expected: $expected"
[ -z "$(find "$stage" -path "$stage/DEBIAN" -prune -o -perm /022 -print -o -type l -print)" ] ||
    fail "writable by others, or links, in the staged tree"
# The fleet's table, a package of its own for the collector: nothing of the watchdog's, and the
# examples that set up a collector and its printers (the script that makes the keys runnable).
table=$work/build/source/debian/korvel-w618-failures
examples=./usr/share/doc/korvel-w618-failures/examples
expected=$(printf '%s\n' "755 ./usr/bin/korvelW618Failures" "644 ./usr/share/doc/korvel-w618-failures/changelog.gz" \
    "644 ./usr/share/doc/korvel-w618-failures/copyright" "644 ./usr/share/man/man1/korvelW618Failures.1.gz" \
    "644 $examples/README" "755 $examples/collector/make-certificates" "644 $examples/collector/haproxy.cfg" \
    "644 $examples/collector/journal-remote.conf" "644 $examples/collector/journal-remote.socket.conf" \
    "644 $examples/collector/journal-remote.service.conf" "644 $examples/collector/journal-remote-vacuum.service" \
    "644 $examples/collector/journal-remote-vacuum.timer" "644 $examples/printer/journal-upload.conf" \
    "644 $examples/printer/journal-upload.service.conf" | sort)
actual=$(cd "$table" && find . -path ./DEBIAN -prune -o -type f -printf '%m %p\n' | sort)
[ "$actual" = "$expected" ] || fail "the table's staged files: $actual; expected: $expected"
# Its old name, in the transitional package: links to the table and its manual page, which the
# table's package holds.
old=$work/build/source/debian/korvel-w618-hangs
expected=$(printf '%s\n' "./usr/bin/korvelW618Hangs -> korvelW618Failures" \
    "./usr/share/man/man1/korvelW618Hangs.1.gz -> korvelW618Failures.1.gz" | sort)
actual=$(cd "$old" && find . -path ./DEBIAN -prune -o -type l -printf '%p -> %l\n' | sort)
[ "$actual" = "$expected" ] || fail "the transitional package's links: $actual; expected: $expected"
for link in $(cd "$old" && find . -type l); do
    [ -e "$table/$(dirname "$link")/$(readlink "$old/$link")" ] || fail "$link links to nothing the table's package has"
done

echo "unit"
grep -qx "ExecStart=$root/bin/korvelW618Watchdog" "$stage$unitdir/$unit" || fail "ExecStart"
grep -qx "KillMode=process" "$stage$unitdir/$unit" || fail "KillMode"
grep -qx "Type=notify" "$stage$unitdir/$unit" || fail "Type"
grep -qx "e $root/log - - - m:7d" "$stage/usr/lib/tmpfiles.d/$package.conf" || fail "log cleanup rule"
command -v systemd-analyze >/dev/null || fail "systemd-analyze is not installed"
# verify wants the ExecStart binary to exist: point it at the staged one.
mkdir -p "$work/verify"
sed "s#^ExecStart=.*#ExecStart=$stage$root/bin/korvelW618Watchdog#" \
    "$stage$unitdir/$unit" >"$work/verify/$unit"
# The unit names the manual page that the package installs: verify finds it in the stage.
MANPATH=$stage/usr/share/man systemd-analyze verify "$work/verify/$unit" || fail "systemd-analyze verify"

grep -qx "UMask=0022" "$stage$unitdir/$unit" || fail "UMask"

echo "package"
owners=$(dpkg-deb -c "$deb" | awk '{ print $2 }' | sort -u)
[ "$owners" = "root/root" ] || fail "package entries not all root's: $owners"
depends=$(dpkg-deb -f "$deb" Depends)
# Debian 13 renamed the Qt 5 core library's package for its 64-bit time.
for needed in 'libqt5core5(a|t64)' procps psmisc; do
    echo "$depends" | grep -Eq "(^|, )$needed( |,|$)" || fail "Depends lacks $needed: $depends"
done
case "$arch" in amd64) machine='x86-64' ;; arm64) machine='ARM aarch64' ;; armhf) machine='ARM, EABI5' ;; *) machine='?' ;; esac
file -L "$stage$root/bin/korvelW618Watchdog" | grep -q "$machine" ||
    fail "binary is not for $arch: $(file -L "$stage$root/bin/korvelW618Watchdog")"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture: $(dpkg-deb -f "$deb" Architecture)"
dpkg-deb -I "$deb" | grep -q 'postinst' || fail "no postinst"
dpkg-deb -f "$deb" Description | grep -q "under $root/\$" || fail "description: $(dpkg-deb -f "$deb" Description)"
[ -f "$(dirname "$deb")/$package-dbgsym_$(dpkg-deb -f "$deb" Version)_$arch.deb" ] || fail "no debug symbols package"

echo "install into a scratch dpkg root"
mkdir -p "$dpkgroot/var/lib/dpkg/info" "$dpkgroot/var/lib/dpkg/updates"
touch "$dpkgroot/var/lib/dpkg/status"
dpkgx() {
    dpkg --root="$dpkgroot" --force-script-chrootless --force-not-root --force-depends \
        --log=/dev/null "$@" >>"$work/dpkg.out" 2>&1 || fail "dpkg $*: $(cat "$work/dpkg.out")"
}
dpkgx -i "$deb"
grep -q '^Status: install ok installed' "$dpkgroot/var/lib/dpkg/status" || fail "not installed"
[ -L "$dpkgroot/etc/systemd/system/multi-user.target.wants/$unit" ] || fail "not enabled at boot"

echo "run the installed watchdog"
for dir in /proc/[0-9]*; do
    is_standin "${dir#/proc/}" && fail "a korvelW618Service runs already; this test stops the service by name"
done
ln -s "$dpkgroot$root" "$root"
cp "$work/build/source/obj-"*/standin/korvelW618Service "$root/bin/"
(umask 022 && exec "$root/bin/korvelW618Watchdog" </dev/null >"$work/watchdog.out" 2>&1) &
watchdog=$!
wait_for 10 has_starts 1 || fail "service not started"
wait_for 10 has_lines 3 || fail "log: $(messages)"
[ "$(messages)" = "$(printf 'Start watchdog, enable log\nservice not found!\nrun service, index = 1')" ] ||
    fail "log: $(messages)"
first=$(head -n 1 "$root/standin/starts")
kill -KILL "$first"
wait_for 5 has_starts 2 || fail "killed service not restarted"
wait_for 5 gone "$first" || fail "killed instance still listed"
kill -0 "$watchdog" || fail "watchdog ended"
# Where the unit runs it as root, no directory the shell writes through may be writable by others.
for dir in "$dpkgroot$root" "$dpkgroot$root/temp" "$dpkgroot$root/log" "$dpkgroot$root/bin"; do
    [ "$(stat -c "%u %A" "$dir")" = "$(id -u) drwxr-xr-x" ] || fail "$dir: $(stat -c '%u %A' "$dir")"
done
cleanup
watchdog=

echo "remove and purge"
dpkgx -r "$package"
[ ! -e "$dpkgroot$root/bin/korvelW618Watchdog" ] || fail "binary left after removal"
[ -d "$root/log" ] || fail "removal took the log"
ls "$root"/log/log_wd_*.log >/dev/null 2>&1 || fail "removal took the log files"
dpkgx -P "$package"
[ ! -e "$dpkgroot/etc/systemd/system/multi-user.target.wants/$unit" ] || fail "still enabled after purge"
[ ! -e "$root/log" ] || fail "purge left the log: $(ls "$root/log")"
{ [ -x "$root/bin/korvelW618Service" ] && [ -e "$root/cfg/service.hb" ]; } || fail "purge took what is not the watchdog's"
echo "the table's old package upgraded to the transitional one"
# The table as its old package shipped it: korvelW618Hangs in korvel-w618-hangs, version 1.2.0.
version=$(dpkg-deb -f "$deb" Version)
tabledeb=$(dirname "$deb")/korvel-w618-failures_${version}_$arch.deb
transitional=$(dirname "$deb")/korvel-w618-hangs_${version}_all.deb
[ -f "$transitional" ] || fail "no transitional package"
dpkg-deb -R "$tabledeb" "$work/oldtable"
mv "$work/oldtable/usr/bin/korvelW618Failures" "$work/oldtable/usr/bin/korvelW618Hangs"
mv "$work/oldtable/usr/share/man/man1/korvelW618Failures.1.gz" "$work/oldtable/usr/share/man/man1/korvelW618Hangs.1.gz"
mv "$work/oldtable/usr/share/doc/korvel-w618-failures" "$work/oldtable/usr/share/doc/korvel-w618-hangs"
sed -i 's/^Package: .*/Package: korvel-w618-hangs/; s/^Version: .*/Version: 1.2.0/' "$work/oldtable/DEBIAN/control"
rm -f "$work/oldtable/DEBIAN/md5sums"
dpkg-deb --root-owner-group -b "$work/oldtable" "$work/oldtable.deb" >/dev/null
dpkgx -i "$work/oldtable.deb"
dpkgx -i "$transitional" "$tabledeb"
[ "$(readlink "$dpkgroot/usr/bin/korvelW618Hangs")" = korvelW618Failures ] ||
    fail "the old name after the upgrade: $(ls -l "$dpkgroot/usr/bin/")"
"$dpkgroot/usr/bin/korvelW618Hangs" --version | grep -q "^korvelW618Failures $version\$" ||
    fail "the old name does not run the table: $("$dpkgroot/usr/bin/korvelW618Hangs" --version 2>&1)"
dpkgx -P korvel-w618-hangs
{ [ -x "$dpkgroot/usr/bin/korvelW618Failures" ] && [ ! -e "$dpkgroot/usr/bin/korvelW618Hangs" ]; } ||
    fail "the transitional package's removal: $(ls -l "$dpkgroot/usr/bin/")"
echo "package test passed"
