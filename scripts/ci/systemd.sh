#!/bin/sh
# The boot story under a real systemd: a minimal Debian, booted with systemd as PID 1, installs the
# real package with apt beside the stand-in service, and the unit and maintainer scripts must keep
# their promises: started on installation, the service outliving a killed watchdog, which is
# brought back, an upgrade restarting only the watchdog, the unit up again after a reboot, removal
# stopping it without the service, purge removing the watchdog's log files and nothing else. Then
# autopkgtest runs the installed-package tests (debian/tests) on the machine:
# what the unit shows and what systemd makes of the watchdog are theirs.
# In a virtual machine, the wall clock set forward and back: no restart of a healthy service, and
# a hung one restarted in time; and, where its kernel enforces the unit's task limit (cgroup v2's
# pids controller, which this host binds to v1, so that its containers have none), a service that
# leaks to that limit recovered.
# No zombie anywhere, and nothing of the machine (processes, mounts, cgroups) left afterwards.
# Usage: systemd.sh [RELEASE PACKAGE]   (default: this machine's release, the package built here;
# a package for another release or architecture must have been built for it, as
# scripts/ci/sbuild.sh does). The package's architecture picks the machine (machine_kind in
# scripts/ci/lib.sh). STORY_TESTS names the installed-package tests to run, all of debian/tests by
# default (recovery alone takes 11 minutes).
set -eu
cd "$(dirname "$0")/../.."
. scripts/ci/lib.sh
sh scripts/install-deps.sh systemd-container util-linux mmdebstrap procps
release=${1:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
if [ -n "${2:-}" ]; then deb=$2; else deb=$(sh scripts/package.sh | grep '/korvel-w618-watchdog_[^/]*\.deb$'); fi
arch=$(dpkg-deb -f "$deb" Architecture)
unit=korvelW618Watchdog.service
opt=/opt/korvel/w618
kind=$(machine_kind "$release" "$arch")
work=${TMPDIR:-/tmp}/korvelW618-systemd-test-$release-$arch
root=$work/root

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    [ -n "$MACHINE_PID" ] && inside journalctl --no-pager -n 60 -u "$unit" >&2 2>/dev/null
    exit 1
}

cleanup() {
    set +e
    machine_cleanup || status=1
    mountpoint -q "$root" && umount -R "$root"
    rm -rf "$work"
    grep -q " $root" /proc/mounts && { echo "FAIL: left on the host: mounts" >&2; exit 1; }
    [ "${status:-0}" -eq 0 ] || { echo "FAIL: left on the host" >&2; exit 1; }
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Only the release's minimal system and systemd: apt installs the package's dependencies.
make_machine_root "$release" "$arch"
base=$(machine_root "$release" "$arch")

rm -rf "$work"
mkdir -p "$work/upgrade"
overlay_root "$base" "$work"
# The upgrade: the same package one version higher.
dpkg-deb -R "$deb" "$work/upgrade/tree"
sed -i 's/^Version: .*/&+1/' "$work/upgrade/tree/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/upgrade/tree" "$root/root/upgrade.deb" >/dev/null
cp "$deb" "$root/root/package.deb"
# The table's package, built beside it: the collector's installed-package test takes it.
cp "$(ls "$(dirname "$deb")"/korvel-w618-failures_*_"$arch".deb)" "$root/root/failures.deb"
copy_tree "$root/root/src"
# The C++ stand-in built with its symbols for this machine's architecture, where a named hang's
# signature is to be compared (NAMED_STANDIN, HANG_SIGNATURE: below).
[ -z "${NAMED_STANDIN:-}" ] || install -m 755 "$NAMED_STANDIN" "$root/root/named-standin"
mkdir -p "$root$opt/bin"
# The installed-package tests' stand-in service (its control directory under /run).
install -m 755 debian/tests/standin "$root$opt/bin/korvelW618Service"
control=/run/korvelW618-standin

boot() { machine_start "$kind" "$root" "$work" "$arch" || fail "Debian $release $arch did not boot"; }
inside() { machine_run "$@"; }
main_pid() { inside systemctl show -P MainPID "$unit"; }
# The stand-ins still running, by the PIDs they recorded: under emulation a fork of the stand-in's
# shell keeps its name long enough for pgrep to count it as a second service.
services() {
    # shellcheck disable=SC2016 # expanded by the machine's shell
    inside sh -c 'for p in $(cat "$1" 2>/dev/null); do
        [ "$(cat /proc/"$p"/comm 2>/dev/null)" != korvelW618Servi ] || echo "$p"; done' sh "$control/starts" |
        sort | tr '\n' ' '
}
watchdogs() { inside pgrep -x korvelW618Watch | tr '\n' ' '; }
starts() { inside sh -c "cat $control/starts 2>/dev/null" | wc -l; }
zombies() { inside /usr/bin/ps -A -o stat=,pid=,ppid=,comm= | awk '$1 ~ /^Z/'; }
# A process that just ended is a zombie until init reaps it: none may stay one for seconds.
no_zombie() { wait_for 5 no_zombies || fail "zombies: $(zombies)"; }
one_service() { [ "$(services | wc -w)" -eq 1 ]; }
# shellcheck disable=SC2086 # one argument per PID
kill_service() { inside kill -KILL $service; }
# What the story waits for, each asked again until its deadline.
no_zombies() { [ -z "$(zombies)" ]; }
has_starts() { [ "$(starts)" -eq "$1" ]; }
has_more_starts_than() { [ "$(starts)" -gt "$1" ]; }
has_one_service_of_starts() { has_starts "$1" && one_service; }
replaced() { new=$(main_pid); [ "$new" != 0 ] && [ "$new" != "$1" ]; }
# group_full CGROUP LIMIT; heartbeat_fresh: touched within the last 2 s; restarted_noting_touch
# STARTS: notes the heartbeat's modification time while the leaking instance is the latest, until
# another starts. The time is read before the starts, and each instance records its start before
# it first touches the heartbeat: a time read while the starts were still STARTS is the old one's.
group_full() { [ "$(inside cat "$1/pids.current")" -ge "$2" ]; }
# shellcheck disable=SC2016 # expanded by the machine's shell
heartbeat_fresh() { [ "$(inside sh -c 'echo $(($(date +%s) - $(stat -c %Y "$1")))' sh "$opt/cfg/service.hb")" -le 2 ]; }
restarted_noting_touch() {
    # shellcheck disable=SC2016 # expanded by the machine's shell
    set -- "$1" "$(inside sh -c 'stat -c %Y "$1"; wc -l <"$2"' sh "$opt/cfg/service.hb" "$standin_control/starts" | paste -sd ' ')"
    case "$2" in *' '*) ;; *) return 1 ;; esac
    [ "${2#* }" -gt "$1" ] && return 0
    last_touch=${2% *}
    false
}
one_named_standin() { [ "$(inside pgrep -x korvelW618Servi | wc -l)" -eq 1 ]; }
# oom_named: the latest service-not-found event says the kernel's OOM killer ended the instance.
not_found_id=$(sed -n 's/^set(WATCHDOG_EVENT_SERVICE_NOT_FOUND "\([0-9a-f]*\)")$/\1/p' CMakeLists.txt)
oom_named() {
    [ "$(inside journalctl -q -n 1 -o cat --output-fields=WATCHDOG_DEATH MESSAGE_ID="$not_found_id")" = "SIGKILL, OOM killer" ]
}
begun=$(date +%s)
step() { echo "$(($(date +%s) - begun))s: $*"; }

step "boot Debian $release $arch ($kind)"
boot
# Where a slow boot's time went (informative only: a machine without the numbers still boots).
inside sh -c 'systemd-analyze time | head -n 1; systemd-analyze blame | head -n 3' 2>/dev/null || :

step "install with apt, the dependencies from the archive"
inside env DEBIAN_FRONTEND=noninteractive apt-get install -q -y --no-install-recommends /root/package.deb >"$work/apt.log" 2>&1 ||
    fail "apt-get install: $(tail -n 20 "$work/apt.log")"
# shellcheck disable=SC2016 # dpkg-query's fields, not the shell's
inside dpkg-query -W -f='${Version} ${Depends}\n' korvel-w618-watchdog
# Enabled, active (so it said READY=1), Type=notify: debian/tests/unit, run below.
wait_for 10 has_more_starts_than 0 || fail "service not started"
[ "$(inside cat /proc/"$(main_pid)"/comm)" = korvelW618Watch ] || fail "main process is not the watchdog"
sleep 3
has_one_service_of_starts 1 || fail "service started $(starts) times, running: $(services)"
service=$(services)
no_zombie

step "watchdog killed: systemd brings it back, the service is untouched"
old=$(main_pid)
inside kill -KILL "$old"
wait_for 15 replaced "$old" || fail "watchdog not restarted"
sleep 2
{ [ "$(services)" = "$service" ] && has_starts 1; } || fail "service changed: $(services), was $service"
no_zombie

# Only in a virtual machine, whose clock is its own: the host's is shared and never set.
if [ "$kind" = vm ]; then
    step "the wall clock set an hour forward: the healthy service is not restarted"
    before=$(starts)
    inside date -s '+1 hour' >/dev/null
    sleep 15
    [ "$(starts)" -eq "$before" ] || fail "a healthy service was restarted after the clock was set forward"
    # date -s adds the hour to the time it read, a few milliseconds before it sets the clock.
    inside sh -c "cat $opt/log/*.log" | grep -Eq "wall clock stepped forward by (359[0-9]|36[0-9][0-9])\." ||
        fail "the step is not in the log"
    step "an hour back just after the service hung: restarted within the heartbeat limit"
    inside touch "$control/hang-${service% }"
    hung=$(date +%s)
    inside date -s '-1 hour' >/dev/null
    wait_for 25 has_more_starts_than "$before" || fail "hung service not restarted after the clock was set back"
    echo "restarted $(($(date +%s) - hung)) s after it hung"
    wait_for 10 one_service || fail "services: $(services)"
    service=$(services)
fi

step "upgrade: the watchdog restarts, still one service"
old=$(main_pid)
inside dpkg -i /root/upgrade.deb >/dev/null
new=$(main_pid)
{ [ "$new" != "$old" ] && [ "$new" != 0 ]; } || fail "watchdog not restarted by the upgrade"
sleep 3
[ "$(services)" = "$service" ] || fail "service changed on upgrade: $(services), was $service"

step "reboot: the unit comes up at boot and starts the service again"
inside systemctl reboot || :
machine_wait_exit 120 || fail "no reboot"
boot
[ "$(inside systemctl is-active "$unit")" = active ] || fail "not active after reboot"
wait_for 10 one_service || fail "service not running after reboot: $(services)"
service=$(services)
no_zombie

step "remove: the unit stops, the service stays"
inside dpkg -r korvel-w618-watchdog >/dev/null
[ -z "$(watchdogs)" ] || fail "watchdog still running after removal"
[ "$(services)" = "$service" ] || fail "service changed on removal: $(services), was $service"

step "purge: no unit state left, the watchdog's log files removed, nothing else of the root"
inside sh -c "ls $opt/log/log_wd_*.log" >/dev/null || fail "removal took the log files"
inside dpkg -P korvel-w618-watchdog >/dev/null
[ -z "$(inside find /etc/systemd /var/lib/systemd -name "$unit*")" ] ||
    fail "unit state left: $(inside find /etc/systemd /var/lib/systemd -name "$unit*")"
[ -z "$(inside find $opt/log -name 'log_wd_*' 2>/dev/null)" ] || fail "log files left: $(inside ls $opt/log)"
inside test -x "$opt/bin/korvelW618Service" -a -e "$opt/cfg/service.hb" || fail "purge took what is not the watchdog's"
no_zombie
kill_service

step "the installed-package tests (debian/tests), run by autopkgtest on the machine, the package installed again"
inside rm "$opt/bin/korvelW618Service"
set --
for test in ${STORY_TESTS:-}; do set -- "$@" --test-name="$test"; done
# The null runner: this machine is the testbed. breaks-testbed asks for a testbed that is thrown
# away after the test, and isolation-container for one of the tests' own, which this machine is;
# the null runner cannot know it (Debian 12's claims isolation-machine, Debian 13's no longer).
tests_status=0
inside autopkgtest --ignore-restrictions=breaks-testbed,isolation-container --output-dir=/root/autopkgtest \
    --summary=/root/autopkgtest.summary "$@" /root/package.deb /root/failures.deb /root/src/ -- null >"$work/autopkgtest.log" 2>&1 ||
    tests_status=$?
summary=$(inside cat /root/autopkgtest.summary || :)
echo "$summary"
# 0: every test ran and passed; 2: one was skipped; 4: one failed; 8: none ran.
if [ "$tests_status" -ne 0 ]; then
    # Each failed test's own last words, which its successors' output would push out of a tail.
    for test in $(echo "$summary" | sed -n 's/^\([^ ]*\) *FAIL.*/\1/p'); do
        echo "--- $test, its output's end:"
        inside tail -n 40 "/root/autopkgtest/$test-stdout" "/root/autopkgtest/$test-stderr" 2>/dev/null || :
    done
    tail -n 30 "$work/autopkgtest.log"
    fail "autopkgtest: exit status $tests_status"
fi
no_zombie

# NAMED_STANDIN: the C++ stand-in built for this architecture with its symbols; HANG_SIGNATURE and
# CRASH_SIGNATURE: the signatures its hang in WaitForPrinter and its crash in ParsePrinterStatus
# have on another architecture. The same named hang must give the same signature here; then the
# same stand-in leaks threads to the unit's task limit, crashes under systemd-coredump (the same
# signature again) and takes memory until the kernel's OOM killer ends it. Given to the virtual
# machines.
if [ -n "${NAMED_STANDIN:-}" ]; then
    step "a hang in named functions: the signature $HANG_SIGNATURE, as on another architecture"
    inside systemctl stop "$unit"
    inside sh -c "killall -q -KILL korvelW618Service; install -m 755 /root/named-standin $opt/bin/korvelW618Service" || :
    # On armhf the C library's own file carries only ARM's exception tables, which eu-stack cannot
    # walk: its call-frame data comes with libc6-dbg, as the manual says.
    debug=
    [ "$arch" != armhf ] || debug=libc6-dbg
    # shellcheck disable=SC2086 # one word per package
    inside env DEBIAN_FRONTEND=noninteractive apt-get install -q -y --no-install-recommends elfutils $debug \
        >"$work/apt.log" 2>&1 || fail "elfutils $debug: $(tail -n 20 "$work/apt.log")"
    before=$(heartbeat_timeouts)
    inside systemctl start "$unit"
    wait_for 30 standin_started_more_than 0 || fail "the named stand-in was not started"
    hung_starts=$(standin_starts)
    standin_tell hang-in-printer
    wait_for 90 has_heartbeat_timeouts $((before + 1)) || fail "no heartbeat-timeout event for the named hang"
    signature=$(last_hang_field WATCHDOG_HANG_SIGNATURE)
    last_hang_field WATCHDOG_HANG_WHERE
    [ "$signature" = "$HANG_SIGNATURE" ] || {
        inside sh -c "cat \$(ls -t $opt/log/hang_*.txt | head -n 1)" | head -n 60
        fail "the named hang's signature is $signature, on another architecture $HANG_SIGNATURE"
    }

    # The unit's own limit as packaged, then lowered for the proof, so that the stand-in reaches it
    # in seconds under emulation: systemd sets the unit's pids.max either way, as on a printer.
    step "a leak to the unit's task limit: no ps, killall or shell, and the service recovered all the same"
    cgroup=/sys/fs/cgroup$(inside systemctl show -P ControlGroup "$unit")
    packaged=$(inside sed -n 's/^TasksMax=//p' "$(inside systemctl show -P FragmentPath "$unit")")
    if [ -z "$packaged" ] || [ "$(inside cat "$cgroup/pids.max")" != "$packaged" ]; then
        fail "the unit's task limit is $(inside cat "$cgroup/pids.max"), packaged \"$packaged\""
    fi
    # The named hang's successor first, healthy.
    wait_for 60 standin_started_more_than "$hung_starts" || fail "the named hang's instance was not replaced"
    wait_for 30 heartbeat_fresh || fail "the named hang's successor does not touch its heartbeat"
    limit=48
    inside systemctl set-property --runtime "$unit" TasksMax=$limit
    [ "$(inside cat "$cgroup/pids.max")" = "$limit" ] || fail "pids.max not lowered: $(inside cat "$cgroup/pids.max")"
    leaking=$(inside tail -n 1 "$standin_control/starts")
    before=$(standin_starts)
    standin_tell leak
    wait_for 60 group_full "$cgroup" "$limit" || fail "the leak did not fill the unit's $limit tasks: $(inside cat "$cgroup/pids.current")"
    last_touch=0
    wait_for 60 restarted_noting_touch "$before" || fail "the leaking instance was not replaced"
    started=$(inside stat -c %Y "$standin_control/starts")
    echo "new instance $((started - last_touch)) s after the heartbeat's last touch"
    [ $((started - last_touch)) -le 25 ] || fail "the new instance came $((started - last_touch)) s after the last touch, not within 25"
    wait_for 10 one_named_standin || fail "named stand-ins running: $(inside pgrep -x korvelW618Servi | tr '\n' ' ')"
    sleep 3
    [ "$(standin_starts)" -eq $((before + 1)) ] || fail "the new instance was restarted: $(standin_starts) starts"
    # Each MESSAGE is the log line: time, call site, then the message.
    lines=$(inside journalctl --no-pager -u "$unit" -o cat --since "@$((started - 60))" | grep -e ') cannot run ' -e 'survived SIGKILL' || :)
    echo "$lines"
    echo "$lines" | grep -q ") cannot run ps -A: .*; judged from /proc instead: pid $leaking " || fail "no line of ps"
    echo "$lines" | grep -q ") cannot run killall: .*; sent SIGTERM itself to pid $leaking\$" || fail "no line of killall"
    ! echo "$lines" | grep -q 'survived SIGKILL' || fail "an instance never signalled said to survive"
    inside systemctl set-property --runtime "$unit" TasksMax="$packaged"

    # A booted machine's own kernel hands the cores to systemd-coredump (in a container the host's
    # core_pattern would take them): the crash's frames come from its record.
    step "a crash under systemd-coredump: the signature $CRASH_SIGNATURE, as on another architecture"
    inside env DEBIAN_FRONTEND=noninteractive apt-get install -q -y --no-install-recommends systemd-coredump \
        >"$work/apt.log" 2>&1 || fail "systemd-coredump: $(tail -n 20 "$work/apt.log")"
    inside sh -c 'grep -q "^|.*systemd-coredump" /proc/sys/kernel/core_pattern ||
        /lib/systemd/systemd-sysctl /usr/lib/sysctl.d/50-coredump.conf'
    inside grep -q '^|.*systemd-coredump' /proc/sys/kernel/core_pattern ||
        fail "core_pattern: $(inside cat /proc/sys/kernel/core_pattern)"
    wait_for 30 heartbeat_fresh || fail "the leak's successor does not touch its heartbeat"
    before=$(standin_starts)
    crashed=$(crashes)
    standin_tell crash
    wait_for 30 standin_started_more_than "$before" || fail "the crashed instance was not replaced"
    wait_for 120 has_crashes $((crashed + 1)) || fail "no crash event"
    last_crash_field WATCHDOG_CRASH_WHERE
    crashed_as=$(last_crash_field WATCHDOG_CRASH_SIGNATURE)
    [ "$crashed_as" = "$CRASH_SIGNATURE" ] || {
        inside journalctl --no-pager -n 1 -o cat MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1 | head -n 40
        fail "the crash's signature is \"$crashed_as\" ($(last_crash_field WATCHDOG_CRASH_NO_CORE)), on another architecture $CRASH_SIGNATURE"
    }

    # The kernel's OOM killer, within a memory limit of the unit's for the proof: the death named,
    # and the unit running on (OOMPolicy=continue).
    step "an OOM kill: named so, and the watchdog's unit running on"
    wait_for 30 heartbeat_fresh || fail "the crash's successor does not touch its heartbeat"
    inside systemctl set-property --runtime "$unit" MemoryMax=96M
    before=$(standin_starts)
    standin_tell hog
    wait_for 90 standin_started_more_than "$before" || fail "the instance over the limit was not replaced"
    wait_for 10 oom_named || fail "no death named an OOM kill: $(inside journalctl -q -n 3 -o cat --output-fields=WATCHDOG_DEATH MESSAGE_ID="$not_found_id")"
    [ "$(inside systemctl is-active "$unit")" = active ] || fail "the unit is $(inside systemctl is-active "$unit") after the OOM kill"
    inside systemctl set-property --runtime "$unit" MemoryMax=infinity
    inside systemctl stop "$unit"
    inside killall -q -KILL korvelW618Service || :
fi

step "the decisions as a fleet tool reads them: the latest of each kind in the journal"
fields=MESSAGE_ID,PRIORITY,MESSAGE,CODE_FUNC,WATCHDOG_REASON,WATCHDOG_CYCLE,WATCHDOG_RESTARTS,WATCHDOG_HEARTBEAT_AGE_SEC
fields=$fields,WATCHDOG_SERVICE_PIDS,WATCHDOG_STOP_WAITED_SEC,WATCHDOG_CLOCK_STEP_MSEC,WATCHDOG_RESTARTS_IN_WINDOW,WATCHDOG_WINDOW_MIN
fields=$fields,WATCHDOG_COMMAND,WATCHDOG_COMMAND_ERROR,WATCHDOG_SIGNALLED_PIDS,WATCHDOG_COMMAND_NOT_REPORTED
fields=$fields,WATCHDOG_DEATH,WATCHDOG_EXIT_PID,WATCHDOG_EXIT_STATUS,WATCHDOG_EXIT_SIGNAL,WATCHDOG_CORE_DUMPED,WATCHDOG_OOM_KILL
fields=$fields,WATCHDOG_CRASH_SIGNATURE,WATCHDOG_CRASH_WHERE,WATCHDOG_CRASH_NO_CORE
for id in $(inside sed -n 's/^-- //p' /usr/lib/systemd/catalog/korvel-w618-watchdog.catalog); do
    inside journalctl --no-pager -u "$unit" -o json -n 1 --output-fields="$fields" MESSAGE_ID="$id"
done

step "power off"
inside systemctl poweroff || :
machine_wait_exit 120 || fail "Debian $release $arch did not power off"
echo "systemd: all passed in $(($(date +%s) - begun)) s"
