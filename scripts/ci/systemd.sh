#!/bin/sh
# The boot story under a real systemd: a minimal Debian of this machine's release, booted with
# systemd as PID 1 of a systemd-nspawn container, installs the real package beside the stand-in
# service, and the unit and maintainer scripts must keep their promises: started and enabled on
# installation, the service outliving a stopped or killed watchdog and adopted on start, a killed
# watchdog brought back, a killed service restarted, an upgrade restarting only the watchdog, the
# unit up again after a reboot, removal stopping it without the service, purge keeping the logs.
# No zombie anywhere, and nothing of the container (processes, mounts, cgroups) left afterwards.
# Usage: systemd.sh [RELEASE PACKAGE]   (default: this machine's release, the package built here;
# a package for another release must have been built there, as scripts/ci/debian13.sh does)
set -eu
cd "$(dirname "$0")/../.."
. scripts/ci/lib.sh
sh scripts/install-deps.sh systemd-container util-linux debootstrap procps
release=${1:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
unit=korvelW618Watchdog.service
opt=/opt/korvel/w618
name=korvelW618-systemd-test-$release
work=${TMPDIR:-/tmp}/$name
base=${TMPDIR:-/tmp}/korvelW618-$release-systemd # the system as debootstrap made it
root=$work/root
cgroups="/sys/fs/cgroup/systemd/$name /sys/fs/cgroup/unified/$name"

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    [ -n "${init:-}" ] && inside journalctl --no-pager -n 60 -u "$unit" >&2 2>/dev/null
    exit 1
}
. tests/wait_for.sh

nspawn=
init=
cleanup() {
    set +e
    if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
        [ -n "$init" ] && nsenter -t "$init" -a systemctl poweroff >/dev/null 2>&1
        wait_for 20 eval '! kill -0 "$nspawn" 2>/dev/null' || kill -KILL "$nspawn"
    fi
    # Whatever of the container still runs, in any cgroup below the test's own.
    procs() { find $cgroups -name cgroup.procs -exec cat {} + 2>/dev/null; }
    wait_for 10 eval '[ -z "$(procs)" ] || { procs | xargs -r kill -KILL 2>/dev/null; false; }'
    for cgroup in $cgroups; do
        [ -d "$cgroup" ] && find "$cgroup" -depth -type d -exec rmdir {} \; 2>/dev/null
    done
    mountpoint -q "$root" && umount -R "$root"
    rm -rf "$work"
    left=
    for cgroup in $cgroups; do [ -d "$cgroup" ] && left="$left $cgroup"; done
    grep -q " $root" /proc/mounts && left="$left mounts"
    [ -z "$left" ] || { echo "FAIL: left on the host:$left" >&2; exit 1; }
}
trap cleanup EXIT
trap 'exit 1' INT TERM

if [ -n "${2:-}" ]; then deb=$2; else deb=$(sh scripts/package.sh | tail -n 1); fi
depends=$(dpkg-deb -f "$deb" Depends | sed 's/ *([^)]*)//g; s/, */,/g')
make_debian_root "$release" "$base" "systemd,systemd-sysv,dbus,$depends"

rm -rf "$work"
mkdir -p "$work/upper" "$work/overlay-work" "$root" "$work/upgrade"
# The base system stays as it is; each run writes into an overlay of its own.
mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
# The upgrade: the same package one version higher.
dpkg-deb -R "$deb" "$work/upgrade/tree"
sed -i 's/^Version: .*/&+1/' "$work/upgrade/tree/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/upgrade/tree" "$root/root/upgrade.deb" >/dev/null
cp "$deb" "$root/root/package.deb"
mkdir -p "$root$opt/bin"
cp "$(dirname "$deb")/standin/korvelW618Service" "$root$opt/bin/"

boot() {
    for cgroup in $cgroups; do mkdir -p "$cgroup"; done
    # systemd-nspawn keeps the cgroup it is started in (--keep-unit): one of this test's own. The
    # container gets the unified hierarchy alone, which Debian 13's systemd requires.
    sh -c 'for cgroup in $1; do echo $$ >"$cgroup/cgroup.procs"; done
        exec env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet --register=no --keep-unit -D "$2" -b' boot "$cgroups" "$root" \
        >>"$work/console.log" 2>&1 </dev/null &
    nspawn=$!
    init=
    # The container's init is the child of systemd-nspawn that runs systemd (others come and go).
    wait_for 30 eval 'init=$(ps --ppid "$nspawn" -o pid=,comm= | awk '"'"'$2 == "systemd" { print $1 }'"'"'); [ -n "$init" ]' ||
        fail "container did not start: $(tail -n 20 "$work/console.log")"
    wait_for 60 eval 'state=$(inside systemctl is-system-running 2>/dev/null); [ "$state" = running ] || [ "$state" = degraded ]' ||
        fail "container did not boot: $state; jobs: $(inside systemctl list-jobs --no-pager 2>&1)"
}
inside() { nsenter -t "$init" -a "$@"; }
main_pid() { inside systemctl show -P MainPID "$unit"; }
services() { inside pgrep -x korvelW618Servi | sort | tr '\n' ' '; }
watchdogs() { inside pgrep -x korvelW618Watch | tr '\n' ' '; }
starts() { inside sh -c "cat $opt/standin/starts 2>/dev/null" | wc -l; }
no_zombie() {
    zombies=$(inside ps -A -o stat=,pid=,comm= | awk '$1 ~ /^Z/')
    [ -z "$zombies" ] || fail "zombies: $zombies"
}
one_service() { [ "$(services | wc -w)" -eq 1 ]; }
begun=$(date +%s)
step() { echo "$(($(date +%s) - begun))s: $*"; }

step "boot Debian $release"
boot

step "install"
inside dpkg -i /root/package.deb >/dev/null
[ "$(inside systemctl is-enabled "$unit")" = enabled ] || fail "not enabled"
[ "$(inside systemctl is-active "$unit")" = active ] || fail "not active"
wait_for 10 eval '[ "$(starts)" -ge 1 ]' || fail "service not started"
[ "$(inside cat /proc/"$(main_pid)"/comm)" = korvelW618Watch ] || fail "main process is not the watchdog"
sleep 3
[ "$(starts)" -eq 1 ] && one_service || fail "service started $(starts) times, running: $(services)"
service=$(services)
no_zombie

step "systemctl stop: the watchdog goes, the service stays"
inside systemctl stop "$unit"
wait_for 10 eval '[ -z "$(watchdogs)" ]' || fail "watchdog still running: $(watchdogs)"
[ "$(services)" = "$service" ] || fail "service changed: $(services), was $service"

step "systemctl start: the running service is adopted"
inside systemctl start "$unit"
sleep 4
[ "$(services)" = "$service" ] && [ "$(starts)" -eq 1 ] || fail "service changed: $(services), was $service"
[ -n "$(watchdogs)" ] || fail "watchdog not running"

step "watchdog killed: systemd brings it back, the service is untouched"
old=$(main_pid)
inside kill -KILL "$old"
wait_for 15 eval 'new=$(main_pid); [ "$new" != 0 ] && [ "$new" != "$old" ]' || fail "watchdog not restarted"
sleep 2
[ "$(services)" = "$service" ] && [ "$(starts)" -eq 1 ] || fail "service changed: $(services), was $service"
no_zombie

step "service killed: the watchdog starts a new one"
inside kill -KILL $service
wait_for 10 eval '[ "$(starts)" -eq 2 ] && one_service && [ "$(services)" != "$service" ]' || fail "service not restarted: $(services)"
service=$(services)
no_zombie

step "upgrade: the watchdog restarts, still one service"
old=$(main_pid)
inside dpkg -i /root/upgrade.deb >/dev/null
new=$(main_pid)
[ "$new" != "$old" ] && [ "$new" != 0 ] || fail "watchdog not restarted by the upgrade"
sleep 3
[ "$(services)" = "$service" ] || fail "service changed on upgrade: $(services), was $service"

step "reboot: the unit comes up at boot and starts the service again"
inside systemctl reboot || :
wait "$nspawn" || :
boot
[ "$(inside systemctl is-active "$unit")" = active ] || fail "not active after reboot"
wait_for 10 one_service || fail "service not running after reboot: $(services)"
service=$(services)
no_zombie

step "remove: the unit stops, the service stays"
inside dpkg -r korvel-w618-watchdog >/dev/null
[ -z "$(watchdogs)" ] || fail "watchdog still running after removal"
[ "$(services)" = "$service" ] || fail "service changed on removal: $(services), was $service"

step "purge: no unit state left, the logs kept"
inside dpkg -P korvel-w618-watchdog >/dev/null
[ -z "$(inside find /etc/systemd /var/lib/systemd -name "$unit*")" ] ||
    fail "unit state left: $(inside find /etc/systemd /var/lib/systemd -name "$unit*")"
inside sh -c "ls $opt/log/log_wd_*.log" >/dev/null || fail "logs removed"
no_zombie
inside kill -KILL $service

step "power off"
inside systemctl poweroff || :
wait_for 30 eval '! kill -0 "$nspawn" 2>/dev/null' || fail "container did not power off"
nspawn=
echo "systemd: all passed in $(($(date +%s) - begun)) s"
