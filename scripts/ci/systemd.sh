#!/bin/sh
# The boot story under a real systemd: a minimal Debian of this machine's release, booted with
# systemd as PID 1 of a systemd-nspawn container, installs the real package beside the stand-in
# service, and the unit and maintainer scripts must keep their promises: started and enabled on
# installation, the service outliving a stopped or killed watchdog and adopted on start, a killed
# watchdog brought back, a killed service restarted, an upgrade restarting only the watchdog, the
# unit up again after a reboot, removal stopping it without the service, purge keeping the logs.
# And what systemd learns from the watchdog: it is ready once its loop runs, it is replaced when
# stuck (a ps that never returns), its decisions are in the journal and its status, the service
# inherits none of the notification variables, and the log's daily cleaning removes old files only.
# No zombie anywhere, and nothing of the container (processes, mounts, cgroups) left afterwards.
# Usage: systemd.sh [RELEASE PACKAGE]   (default: this machine's release, the package built here;
# a package for another release must have been built for it, as scripts/ci/packages.sh does)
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
mkdir -p "$root/root/src/tests"
cp -r debian "$root/root/src/"
cp tests/wait_for.sh "$root/root/src/tests/"
mkdir -p "$root$opt/bin"
# The stand-in service built beside the package: by scripts/package.sh or scripts/ci/debian-build.sh.
standin=$(ls "$(dirname "$deb")"/source/obj-*/standin/korvelW618Service \
    "$(dirname "$deb")"/standin/korvelW618Service 2>/dev/null | head -n 1)
[ -n "$standin" ] || fail "no stand-in service beside $deb"
cp "$standin" "$root$opt/bin/"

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
# A process that just ended is a zombie until init reaps it: none may stay one for seconds.
no_zombie() {
    wait_for 5 eval 'zombies=$(inside /usr/bin/ps -A -o stat=,pid=,ppid=,comm= | awk '"'"'$1 ~ /^Z/'"'"'); [ -z "$zombies" ]' ||
        fail "zombies: $zombies"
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
show() { inside systemctl show -P "$1" "$unit"; }
[ "$(show Type) $(show NotifyAccess) $(show WatchdogUSec)" = "notify main 30s" ] ||
    fail "Type, NotifyAccess, WatchdogUSec: $(show Type) $(show NotifyAccess) $(show WatchdogUSec)"
# Active means the watchdog said READY=1 (a notify unit whose process never says so stays
# activating, as the drop-in below shows); the status text came the same way. The service was
# not running yet, so the first cycle restarted it.
case "$(show StatusText)" in
"Restarted korvelW618Service at "*" (service not found); 1 restart(s) since "*) ;;
*) fail "status: $(show StatusText)" ;;
esac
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
healthy=$(main_pid)
healthy_since=$(date +%s)
sleep 2
[ "$(services)" = "$service" ] && [ "$(starts)" -eq 1 ] || fail "service changed: $(services), was $service"
no_zombie

step "service killed: the watchdog starts a new one, says why in the journal and its status"
inside kill -KILL $service
wait_for 10 eval '[ "$(starts)" -eq 2 ] && one_service && [ "$(services)" != "$service" ]' || fail "service not restarted: $(services)"
service=$(services)
no_zombie
journal() { inside journalctl --no-pager -o cat -u "$unit" "$@"; }
wait_for 10 eval 'journal -p warning..warning | grep -q "CheckIsRunning) service not found!\$"' ||
    fail "no warning in the journal: $(journal -p warning..warning | tail -n 5)"
journal -p warning..warning | grep -q "StartTask) run service, index = [0-9]*\$" || fail "restart not a warning"
journal -p notice..notice | grep -q "main) Start watchdog, enable log\$" || fail "start not a notice"
case "$(show StatusText)" in
"Restarted korvelW618Service at "*" (service not found); 1 restart(s) since "*) ;;
*) fail "status: $(show StatusText)" ;;
esac
inside systemctl status --no-pager "$unit" | grep -E 'Status:|Active:'
variables=$(inside cat "/proc/${service% }/environ" | tr '\0' '\n' | grep -E '^(NOTIFY_SOCKET|WATCHDOG_USEC|WATCHDOG_PID)=' || :)
[ -z "$variables" ] || fail "the service inherited: $variables"
inside cat "/proc/${service% }/environ" | tr '\0' '\n' | grep -q '^INVOCATION_ID=' || fail "service environment unreadable"

step "a healthy watchdog outlives the keep-alive interval"
sleep $((healthy_since + 36 - $(date +%s)))
[ "$(main_pid)" = "$healthy" ] || fail "a healthy watchdog was replaced: $(journal | grep -i watchdog | tail -n 3)"
journal | grep -q "Watchdog timeout" && fail "watchdog timeout while healthy"

step "stuck in a ps that never returns: systemd replaces the watchdog; without it, all is as before"
# First on the unit's search path; it blocks for as long as its own file exists.
inside sh -c 'printf "#!/bin/sh\nwhile [ -e /usr/local/bin/ps ]; do sleep 0.2; done\nexec /usr/bin/ps \"\$@\"\n" >/usr/local/bin/ps &&
    chmod 755 /usr/local/bin/ps'
old=$(main_pid)
placed=$(date +%s)
wait_for 45 eval 'new=$(main_pid); [ "$new" != 0 ] && [ "$new" != "$old" ]' || fail "stuck watchdog not replaced"
echo "replaced after $(($(date +%s) - placed)) s"
journal | grep -q "Watchdog timeout" || fail "the journal does not name the watchdog timeout: $(journal | tail -n 5)"
inside rm /usr/local/bin/ps
wait_for 10 eval '[ -z "$(inside pgrep -f /usr/local/bin/ps)" ]' || fail "blocked ps still running"
[ "$(services)" = "$service" ] || fail "service changed: $(services), was $service"
inside kill -KILL $service
wait_for 10 eval '[ "$(starts)" -eq 3 ] && one_service && [ "$(services)" != "$service" ]' || fail "service not restarted: $(services)"
service=$(services)
[ "$(watchdogs | wc -w)" -eq 1 ] || fail "watchdogs: $(watchdogs)"
no_zombie

step "a notify unit that never says READY=1 stays activating"
inside mkdir -p "/run/systemd/system/$unit.d"
inside sh -c "printf '[Service]\nExecStart=\nExecStart=/bin/sleep 60\n' >/run/systemd/system/$unit.d/silent.conf"
inside systemctl daemon-reload
inside systemctl restart --no-block "$unit"
sleep 3
[ "$(inside systemctl is-active "$unit")" = activating ] || fail "silent unit: $(inside systemctl is-active "$unit")"
inside rm -r "/run/systemd/system/$unit.d"
inside systemctl daemon-reload
inside systemctl restart "$unit"
[ "$(inside systemctl is-active "$unit")" = active ] || fail "not active again"
[ "$(services)" = "$service" ] || fail "service changed: $(services), was $service"

step "the log's cleaning: old files of past series go, recent ones and the current file stay"
current=$(inside sh -c "ls -t $opt/log | head -n 1")
inside sh -c "cd $opt/log && touch log_wd_20260101_000000_0.log log_wd_20260101_000000_1.log log_wd_20261201_000000_0.log &&
    touch -d '120 days ago' log_wd_20260101_000000_0.log log_wd_20260101_000000_1.log && touch -d '6 days ago' log_wd_20261201_000000_0.log"
inside systemctl start systemd-tmpfiles-clean.service
left=$(inside ls "$opt/log")
echo "$left" | grep -q log_wd_20260101_ && fail "old files kept: $left"
echo "$left" | grep -qx log_wd_20261201_000000_0.log || fail "recent file removed: $left"
echo "$left" | grep -qx "$current" || fail "current file removed: $left"
lines=$(wc -l <"$root$opt/log/$current")
inside kill -KILL $service
wait_for 10 eval '[ "$(wc -l <"$root$opt/log/$current")" -gt "$lines" ]' || fail "the watchdog no longer writes $current"
wait_for 10 eval '[ "$(starts)" -eq 4 ] && one_service' || fail "service not restarted: $(services)"
service=$(services)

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

step "the installed-package tests (debian/tests), on the package installed again"
inside rm "$opt/bin/korvelW618Service"
inside dpkg -i /root/package.deb >/dev/null
for test in $(sed -n 's/^Tests: //p' debian/tests/control); do
    inside sh -c "cd /root/src && debian/tests/$test" || fail "debian/tests/$test"
done
no_zombie

step "power off"
inside systemctl poweroff || :
wait_for 30 eval '! kill -0 "$nspawn" 2>/dev/null' || fail "container did not power off"
nspawn=
echo "systemd: all passed in $(($(date +%s) - begun)) s"
