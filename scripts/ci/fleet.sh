#!/bin/sh
# A fleet and its collector, with systemd's own transport over HTTPS, set up from the examples the
# table's package ships as its manual says. Two printers, Debian 12 and Debian 13 of this machine's
# architecture (containers booted with systemd, each release's package installed with apt), upload
# their journals with systemd-journal-upload and their own certificates, set to go on trying, to the
# collector here: HAProxy checking each certificate in front of systemd-journal-remote on loopback
# (the containers share this machine's network; each collector program runs in a mount namespace of
# its own where the example configuration is in the place the manual gives it). Each printer's
# stand-in, the C++ one built twice from one source (another optimisation level and directory, so
# other build-ids and offsets), hangs in two named places, one of them common to both, and crashes
# once in ParsePrinterStatus. On the collector: every heartbeat-timeout event of both arrives with
# its threads and its machine, and every crash event with its signature; the common hang is one
# signature on both, and so is the crash; korvelW618Failures from the package shows them with their
# counts and both machines, and names the function of a stripped build whose debug file is only on
# the collector. The collector is stopped while a printer crashes and hangs: those events arrive once
# it is back. A peer without a certificate, with another authority's, or with an expired one is
# refused, each refusal logged with the certificate offered, and nothing it sent is in the
# collector's journal or the table. Then the collector's second year: a printer's certificate
# revoked by the manual's steps while it uploads is cut off within a minute and refused after,
# while the other printer's entries go on arriving; the front, its clock 400 days on, still lets a
# printer through with the revocation list as issued; 1,000 connections that never begin their
# handshake are each closed within 10 s, unlogged, while a printer uploads; an upload through stays
# connected while idle; and given the front's log, the table names a host name that no upload came
# with a certificate of.
set -eu
cd "$(dirname "$0")/../.."
. scripts/ci/lib.sh
. scripts/ci/collector.sh
sh scripts/install-deps.sh systemd-container systemd-journal-remote haproxy openssl curl elfutils util-linux mmdebstrap \
    iproute2 g++ cmake make qtbase5-dev libsystemd-dev libboost-dev libfaketime python3 chromium >/dev/null
arch=$(dpkg --print-architecture)
here=$(. /etc/os-release && echo "$VERSION_CODENAME")
opt=/opt/korvel/w618
work=${TMPDIR:-/tmp}/korvelW618-fleet
began=$(date +%s)
front=
remote=
lost=
later=

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}
# The collector's two programs, each killed by its PID.
collector_stop() {
    for pid in $front $remote; do
        kill "$pid"
        wait "$pid" 2>/dev/null || : # ended by the signal it was sent
    done
    front='' remote=''
}
cleanup() {
    set +e
    machine_cleanup || status=1
    for pid in $lost $later; do kill "$pid" 2>/dev/null; done
    for root in "$work"/*/root; do mountpoint -q "$root" && umount -R "$root"; done
    collector_stop
    rm -rf "$work"
    [ "${status:-0}" -eq 0 ] || { echo "FAIL: left on the host" >&2; exit 1; }
}
trap cleanup EXIT
trap 'exit 1' INT TERM
step() { echo "$(($(date +%s) - began))s: $*"; }

for release in bookworm trixie; do
    ls build-deb-"$release-$arch"/korvel-w618-watchdog_*_"$arch".deb >/dev/null 2>&1 ||
        RELEASES=$release ARCHES=$arch sh scripts/ci/sbuild.sh >/dev/null
done
rm -rf "$work"
mkdir -p "$work/remote" "$work/debug" "$work/table"

step "the stand-in built twice for $opt, once stripped with its debug file kept for the collector"
for build in a b; do
    [ "$build" = a ] && flags='-O2 -g' || flags='-Og -g'
    if ! { cmake -S . -B "$work/build-$build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=$flags" \
        -DWATCHDOG_PACKAGE_ROOT=$opt && cmake --build "$work/build-$build" --target watchdog_standin; } \
        >"$work/build-$build.log" 2>&1; then
        tail -n 20 "$work/build-$build.log"
        fail "stand-in build $build"
    fi
done
standin_a=$work/build-a/standin/korvelW618Service
standin_b=$work/build-b/standin/korvelW618Service
eu-strip -f "$work/stripped.debug" -o "$work/stripped" "$standin_b"
stripped_id=$(eu-readelf --notes "$work/stripped" | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')
[ -n "$stripped_id" ] || fail "no build-id in the stripped stand-in"
mkdir -p "$work/debug/.build-id/$(echo "$stripped_id" | cut -c1-2)"
mv "$work/stripped.debug" "$work/debug/.build-id/$(echo "$stripped_id" | cut -c1-2)/$(echo "$stripped_id" | cut -c3-).debug"
# The table as the package for this machine's release ships it.
dpkg-deb -x "$(ls build-deb-"$here-$arch"/korvel-w618-failures_*_"$arch".deb)" "$work/table"
table=$work/table/usr/bin/korvelW618Failures
# Its tables kept here, not in the home of the user CI runs as.
export XDG_CACHE_HOME="$work/cache-home"

step "the fleet's keys and certificates, the collector's TLS front and journal-remote behind it"
examples=$work/table/usr/share/doc/korvel-w618-failures/examples
certificates() { sh "$examples/collector/make-certificates" "$@"; }
certificates "$work/fleet" authority
certificates "$work/fleet" collector collector.example
for name in printer-12 printer-13 printer-lost; do certificates "$work/fleet" printer "$name"; done
# The peers to refuse: one of another authority, one of the fleet's whose time is over.
certificates "$work/other" authority
certificates "$work/other" printer forged-printer
CERTIFICATE_DAYS=0 certificates "$work/fleet" printer expired-printer
collector_prepare "$work" "$examples" || fail "the collector cannot be set up"
# A log file for each start of the front: HAProxy sets its standard error non-blocking, which drops
# the append flag, and would write over the last one's lines. Master and worker, as Debian's unit
# runs it, so that a reload is what systemctl reload haproxy does: SIGUSR2 to the master.
starts=0
front_log() { cat "$work"/front-*.log; }
collector_start() {
    starts=$((starts + 1))
    in_place "$work/front" /etc/haproxy haproxy -W -db -f /etc/haproxy/haproxy.cfg >"$work/front-$starts.log" 2>&1 &
    front=$!
    # shellcheck disable=SC2086 # the drop-in's command, a word an argument
    in_place "$examples/collector/journal-remote.conf" /etc/systemd/journal-remote.conf \
        systemd-socket-activate -l "$backend" $remote_command >>"$work/collector.log" 2>&1 &
    remote=$!
    wait_for 10 listening || fail "the collector does not listen: $(front_log; cat "$work/collector.log")"
}
listening() { ss -Htln "sport = :$port" | grep -q . && ss -Htln "sport = :${backend##*:}" | grep -q .; }
collector_start

inside() { machine_run "$@"; }
collected() { journalctl -q -D "$work/remote" -o json --all MESSAGE_ID="$heartbeat_timeout_id" "_HOSTNAME=$1" 2>/dev/null; }
# The printer's entries on the collector, each once: the upload sends an entry again where it did
# not learn that the collector took it (it went away meanwhile), and the collector keeps both.
# An entry is its boot and its clocks.
# journalctl writes a resent entry's fields in another order: each is taken out by its name.
collected_entries() {
    collected "$1" | awk '{
        line = ""
        split("_BOOT_ID __MONOTONIC_TIMESTAMP __REALTIME_TIMESTAMP", names, " ")
        for (i = 1; i <= 3; i++)
            if (match($0, "\"" names[i] "\":\"[^\"]*\""))
                line = line " " substr($0, RSTART, RLENGTH)
        print line
    }' | sort -u
}
has_collected() { [ "$(collected_entries "$1" | wc -l)" -ge "$2" ]; }

# crash: the running instance crashes in ParsePrinterStatus; back once the watchdog started another,
# and the crash's evidence, read from its core, in the printer's journal.
crash() {
    before=$(standin_starts)
    events=$(crashes)
    standin_tell crash
    wait_for 20 standin_started_more_than "$before" || fail "$name: the crash was not restarted"
    wait_for 20 has_crashes $((events + 1)) || fail "$name: no crash event"
    [ -n "$(last_crash_field WATCHDOG_CRASH_SIGNATURE)" ] ||
        fail "$name: a crash without its signature: $(last_crash_field WATCHDOG_CRASH_NO_CORE)"
}
crashes_collected() {
    journalctl -q -D "$work/remote" -o json --all MESSAGE_ID="$crash_id" "_HOSTNAME=$1" 2>/dev/null |
        grep -c '"WATCHDOG_CRASH_SIGNATURE":"[0-9a-f]'
}
crash_arrived() { [ "$(crashes_collected "$1")" -ge 1 ]; }
# crash_has_build NAME: the printer's crash events name the build of the service that crashed.
crash_has_build() {
    ! journalctl -q -D "$work/remote" -o json --all MESSAGE_ID="$crash_id" "_HOSTNAME=$1" 2>/dev/null |
        grep -v "\"WATCHDOG_SERVICE_BUILD_ID\":\"$service_build\"" | grep -q .
}

# hang WORDS: the running instance hangs as the words say; back once the watchdog started another.
hang() {
    before=$(standin_starts)
    events=$(heartbeat_timeouts)
    standin_tell "$1"
    wait_for 60 standin_started_more_than "$before" || fail "$name: the hang ($1) was not restarted"
    wait_for 10 has_heartbeat_timeouts $((events + 1)) || fail "$name: no heartbeat-timeout event for $1"
}

# standin_deb STAND-IN VERSION OUT: the stand-in as a Debian package of that version, as a vendor
# ships the service: the events name its version.
standin_deb() {
    tree=$(mktemp -d)
    mkdir -p "$tree/DEBIAN" "$tree$opt/bin"
    install -m 755 "$1" "$tree$opt/bin/korvelW618Service"
    printf 'Package: korvel-w618-service\nVersion: %s\nArchitecture: %s\nMaintainer: CI <ci@korvel.example>\nDescription: the stand-in service\n' \
        "$2" "$arch" >"$tree/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$tree" "$3" >/dev/null
    rm -rf "$tree"
}

# printer RELEASE NAME STAND-IN VERSION: boots a printer with the package and the stand-in,
# packaged as that version, uploading; service_build is the stand-in's build-id.
printer() {
    release=$1 name=$2 service_version=$4
    service_build=$(eu-readelf --notes "$3" | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')
    root=$work/$name/root
    make_machine_root "$release" "$arch"
    mkdir -p "$work/$name"
    overlay_root "$(machine_root "$release" "$arch")" "$work/$name"
    echo "$name" >"$root/etc/hostname"
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$root/etc/machine-id"
    echo >>"$root/etc/machine-id"
    standin_deb "$3" "$service_version" "$root/root/standin.deb"
    cp "$(ls build-deb-"$release-$arch"/korvel-w618-watchdog_*_"$arch".deb)" "$root/root/package.deb"
    # The upload, its key, certificate and the authority's, as the manual puts them; the
    # collector's name is this machine's.
    install -D -m 600 "$work/fleet/$name.key" "$root/etc/ssl/private/journal-upload.pem"
    install -D -m 644 "$work/fleet/$name.pem" "$root/etc/ssl/certs/journal-upload.pem"
    install -D -m 644 "$work/fleet/ca.pem" "$root/etc/ssl/ca/trusted.pem"
    install -D -m 644 "$examples/printer/journal-upload.conf" "$root/etc/systemd/journal-upload.conf.d/fleet.conf"
    install -D -m 644 "$examples/printer/journal-upload.service.conf" \
        "$root/etc/systemd/system/systemd-journal-upload.service.d/fleet.conf"
    grep -qs localhost "$root/etc/hosts" || echo "127.0.0.1 localhost" >>"$root/etc/hosts"
    echo "127.0.0.1 collector.example" >>"$root/etc/hosts"
    machine_start container "$root" "$work/$name" "$arch" || fail "$name did not boot"
    # The service first: the watchdog starts it as soon as it is installed.
    inside dpkg -i /root/standin.deb >"$work/$name/dpkg.log" 2>&1 || fail "$name: dpkg -i: $(cat "$work/$name/dpkg.log")"
    inside env DEBIAN_FRONTEND=noninteractive apt-get install -q -y --no-install-recommends /root/package.deb \
        elfutils systemd-journal-remote >"$work/$name/apt.log" 2>&1 ||
        fail "$name: apt-get install: $(tail -n 20 "$work/$name/apt.log")"
    inside systemctl enable systemd-journal-upload.service >/dev/null 2>&1
    inside systemctl restart systemd-journal-upload.service
    wait_for 20 standin_started_more_than 0 || fail "$name: the service was not started"
    machine_id=$(inside cat /etc/machine-id)
    echo "$name: Debian $(inside cat /etc/debian_version), machine $machine_id, $(inside dpkg-query -W korvel-w618-watchdog)"
}

# arrived NAME COUNT: every heartbeat-timeout event of the printer is on the collector, with its
# threads and its machine.
arrived() {
    wait_for 60 has_collected "$1" "$2" || fail "$1: $(collected_entries "$1" | wc -l) of $2 events on the collector"
    [ "$(collected_entries "$1" | wc -l)" -eq "$2" ] || fail "$1: more events on the collector than it made"
    collected "$1" | grep -v '"WATCHDOG_HANG_THREADS":"[^"]' && fail "$1: an event without its threads"
    collected "$1" | grep -v "\"_MACHINE_ID\":\"$machine_id\"" && fail "$1: an event without its machine"
    collected "$1" | grep -v "\"WATCHDOG_SERVICE_BUILD_ID\":\"$service_build\"" &&
        fail "$1: an event without the build-id of the service it ran"
    collected "$1" | grep -v "\"WATCHDOG_SERVICE_VERSION\":\"$service_version\"" &&
        fail "$1: an event without the version of the service's package"
    echo "$1: its $2 heartbeat-timeout events on the collector ($(collected "$1" | wc -l) entries), each with its threads," \
        "machine and service's build ($service_build, $service_version)"
}

step "printer-12 (Debian 12): runs a minute, then hangs in a thread and in WaitForPrinter"
printer bookworm printer-12 "$standin_a" 1.0-1
build_a=$service_build
# The first build runs long and fails little: its rate is the baseline's.
sleep 60
hang hang-in-thread
hang hang-in-printer
crash
arrived printer-12 "$(heartbeat_timeouts)"
wait_for 60 crash_arrived printer-12 || fail "printer-12: its crash not on the collector"
crash_has_build printer-12 || fail "printer-12: a crash event without the build that crashed"
# That hang's signature and the crash's, with which a release's ARM machines compare theirs (the one in a thread
# waits in the C++ library, which eu-stack cannot walk on armhf: see the manual).
mkdir -p build-ci
last_hang_field WATCHDOG_HANG_SIGNATURE >build-ci/hang-in-printer.signature
last_crash_field WATCHDOG_CRASH_SIGNATURE >build-ci/crash.signature
machine_cleanup || fail "printer-12 left something on the host"
umount -R "$work/printer-12/root"

step "printer-13 (Debian 13), another build: hangs in a thread, crashes with the collector away, aborts in CheckPrinterConfig 8 times, then stripped, hangs in FlushSpool"
printer trixie printer-13 "$standin_b" 2.0-1
build_b=$service_build
hang hang-in-thread
arrived printer-13 1
collector_stop
crash
collector_start
# The second build fails more, in a function the first never fails in.
for _ in 1 2 3 4 5 6 7 8; do
    before=$(standin_starts)
    standin_tell abort
    wait_for 20 standin_started_more_than "$before" || fail "printer-13: the abort was not restarted"
done
wait_for 60 crash_arrived printer-13 || fail "printer-13: the crash made while the collector was away did not arrive"
# The stripped build in place, then the running instance made to end: the watchdog starts the new
# file. (An instance whose file was replaced under it shows its module as "(deleted)", which
# eu-stack cannot read symbols from.)
cp "$work/stripped" "$root$opt/bin/.new" && mv "$root$opt/bin/.new" "$root$opt/bin/korvelW618Service"
before=$(standin_starts)
standin_tell exit
wait_for 20 standin_started_more_than "$before" || fail "printer-13: the stripped build not started"
collector_stop
hang hang-in-spool
sleep 12
collector_start
arrived printer-13 2

step "peers refused by the front: no certificate, another authority's, an expired one"
random_id() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }
# entry HOST MESSAGE_ID: a heartbeat-timeout event's fields, in the form systemd-journal-upload sends.
entry() {
    printf '__REALTIME_TIMESTAMP=%s\n__MONOTONIC_TIMESTAMP=1\n_BOOT_ID=%s\n_HOSTNAME=%s\n_MACHINE_ID=%s\nMESSAGE_ID=%s\n' \
        "$(date +%s)000000" "$(random_id)" "$1" "$(random_id)" "$2"
    printf 'WATCHDOG_HANG_SIGNATURE=0123456789abcdef\nWATCHDOG_HANG_WHERE=in Forged\nMESSAGE=heartbeat timeout\n\n'
}
# upload HOST MESSAGE_ID CURL-OPTIONS...: the HTTP status the collector answers such an entry with
# (000: none).
upload() {
    export=$work/$1.export
    entry "$1" "$2" >"$export"
    shift 2
    curl -sS -o /dev/null -w '%{http_code}' --cacert "$work/fleet/ca.pem" --resolve "collector.example:$port:127.0.0.1" \
        -H 'Content-Type: application/vnd.fdo.journal' --data-binary @"$export" "$@" \
        "https://collector.example:$port/upload" 2>>"$work/refused.log" || :
}
refused=$(front_log | grep -c . || :)
for peer in "no certificate:" "another authority's:--cert $work/other/forged-printer.pem --key $work/other/forged-printer.key" \
    "an expired one:--cert $work/fleet/expired-printer.pem --key $work/fleet/expired-printer.key"; do
    # shellcheck disable=SC2086 # the peer's options, a word each
    answer=$(upload forged-printer "$heartbeat_timeout_id" ${peer#*:})
    [ "$answer" = 000 ] || fail "a peer with ${peer%%:*} was answered $answer"
done
# The same upload with a printer's certificate gets through (another MESSAGE_ID, for the table to
# leave out): the refusals were the front's.
answer=$(upload front-check "$(random_id)" --cert "$work/fleet/printer-13.pem" --key "$work/fleet/printer-13.key")
[ "$answer" = 202 ] || fail "a printer's own certificate was answered $answer: $(tail -n 3 "$work/refused.log")"
has_arrived_from() { journalctl -q -D "$work/remote" "_HOSTNAME=$1" 2>/dev/null | grep -q .; }
wait_for 10 has_arrived_from front-check || fail "the upload with a printer's certificate did not arrive"
! has_arrived_from forged-printer || fail "a refused peer's entry is in the collector's journal"
# Each refusal logged with why, and the certificate offered where there was one.
refusals_logged() {
    since=$(front_log | tail -n +$((refused + 1)))
    echo "$since" | grep -q '^<5>refused (no certificate) .*, certificate - serial -$' &&
        echo "$since" | grep -q "^<5>refused (another authority's certificate) .*, certificate forged-printer serial [0-9A-F]*$" &&
        echo "$since" | grep -q '^<5>refused (certificate expired) .*, certificate expired-printer serial [0-9A-F]*$'
}
wait_for 10 refusals_logged ||
    fail "the front did not log the three refusals: $(front_log | tail -n +$((refused + 1)); cat "$work/refused.log")"
for name in printer-12 printer-13; do
    front_log | grep -q "certificate $name serial" || fail "the front did not log $name's uploads: $(front_log)"
done
echo "refused:$(front_log | tail -n +$((refused + 1)) | sed -n 's/^<5>\(refused ([^)]*)\).*/\1/p' | sort | uniq -c |
    tr -s ' \n' ' '); the printers' uploads logged by certificate"

step "a printer's certificate revoked while it uploads, as the manual says: cut off, refused after, the other printer uploading"
# The lost printer's upload, as systemd-journal-upload sends one: a chunked POST that a new entry
# joins every second.
stream_entries() {
    n=0
    while n=$((n + 1)); do
        printf '__REALTIME_TIMESTAMP=%s\n__MONOTONIC_TIMESTAMP=%s\n_BOOT_ID=%s\n_HOSTNAME=printer-lost\n' \
            "$(date +%s)000000" "$n" "$lost_boot"
        printf '_MACHINE_ID=%s\nMESSAGE=entry %s of the lost printer\n\n' "$lost_boot" "$n"
        sleep 1
    done
}
lost_boot=$(random_id)
stream_entries | curl -sS -o /dev/null -X POST -T - --cacert "$work/fleet/ca.pem" \
    --resolve "collector.example:$port:127.0.0.1" -H 'Content-Type: application/vnd.fdo.journal' \
    --cert "$work/fleet/printer-lost.pem" --key "$work/fleet/printer-lost.key" \
    "https://collector.example:$port/upload" 2>"$work/lost.log" &
lost=$!
lost_arrived() { journalctl -q -D "$work/remote" _HOSTNAME=printer-lost -o cat 2>/dev/null | grep -c '^entry ' || :; }
streaming() { [ "$(lost_arrived)" -ge 3 ]; }
wait_for 30 streaming || fail "the lost printer's upload did not arrive: $(cat "$work/lost.log")"
# The authority revokes; the collector takes the new list and reloads.
certificates "$work/fleet" revoke printer-lost
cp "$work/fleet/crl.pem" "$work/front/fleet-crl.pem"
revoked_at=$(date +%s)
kill -USR2 "$front"
upload_gone() { ! kill -0 "$lost" 2>/dev/null; }
wait_for 60 upload_gone || fail "the revoked printer still uploads $(($(date +%s) - revoked_at)) s after the reload"
cut_after=$(($(date +%s) - revoked_at))
wait "$lost" 2>/dev/null || :
lost=
arrived_then=$(lost_arrived)
answer=$(upload printer-lost "$(random_id)" --cert "$work/fleet/printer-lost.pem" --key "$work/fleet/printer-lost.key")
[ "$answer" = 000 ] || fail "the revoked certificate was answered $answer after the reload"
revocation_logged() { front_log | grep -q '^<5>refused (certificate revoked) .*, certificate printer-lost serial [0-9A-F]*$'; }
wait_for 10 revocation_logged || fail "the refusal of the revoked certificate not logged: $(front_log | tail -n 5)"
# The other printer connects again and its entries arrive.
inside logger -t fleet "after the revocation"
after_arrived() { journalctl -q -D "$work/remote" _HOSTNAME=printer-13 SYSLOG_IDENTIFIER=fleet 2>/dev/null | grep -q 'after the revocation'; }
wait_for 60 after_arrived || fail "printer-13's entry made after the revocation did not arrive"
sleep 2
[ "$(lost_arrived)" -eq "$arrived_then" ] || fail "the revoked printer's entries still arrive"
echo "printer-lost cut off $cut_after s after the reload, refused after; printer-13 still uploading"

step "a revocation list as the manual issues it never shuts out the fleet: the front's clock 400 days on"
mkdir -p "$work/front-later"
cp "$work/front"/* "$work/front-later/"
later_port=$((port + 10))
! ss -Htln "sport = :$later_port" | grep -q . || fail "port $later_port is taken"
sed -i "s/^\( *bind :\)$port /\1$later_port /" "$work/front-later/haproxy.cfg"
# libfaketime itself, not the faketime command, which would leave the front a child of its own
# that the PID below does not name.
faketime_lib=$(dpkg -L libfaketime | grep '/libfaketime\.so\.1$' | head -n 1)
in_place "$work/front-later" /etc/haproxy env LD_PRELOAD="$faketime_lib" FAKETIME=+400d \
    haproxy -db -f /etc/haproxy/haproxy.cfg >"$work/front-later.log" 2>&1 &
later=$!
later_listening() { ss -Htln "sport = :$later_port" | grep -q .; }
wait_for 10 later_listening || fail "the front 400 days on does not listen: $(cat "$work/front-later.log")"
answer=$(curl -sS -o /dev/null -w '%{http_code}' --cacert "$work/fleet/ca.pem" \
    --resolve "collector.example:$later_port:127.0.0.1" -H 'Content-Type: application/vnd.fdo.journal' \
    --data-binary @"$work/front-check.export" --cert "$work/fleet/printer-13.pem" --key "$work/fleet/printer-13.key" \
    "https://collector.example:$later_port/upload" 2>>"$work/refused.log" || :)
kill "$later"
wait "$later" 2>/dev/null || :
later=
[ "$answer" = 202 ] || fail "400 days on, a printer in good standing was answered $answer: $(cat "$work/front-later.log")"
grep -q "at [0-9]*/[A-Za-z]*/$(date -d +400days +%Y):.*certificate printer-13 serial" "$work/front-later.log" ||
    fail "the front was not 400 days on: $(cat "$work/front-later.log")"
echo "400 days on, with the list as issued ($(openssl crl -noout -nextupdate -in "$work/fleet/crl.pem")): printer-13 let through"

step "a peer holding 1,000 connections without a handshake: each closed within 10 s, unlogged; a printer uploads meanwhile"
logged_before=$(front_log | grep -c . || :)
python3 - "$port" >"$work/flood.txt" 2>&1 <<'EOF_FLOOD' &
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
peers = []
for _ in range(1000):
    peer = socket.socket()
    peer.bind(("127.0.0.2", 0))
    peer.connect(("127.0.0.1", int(sys.argv[1])))
    peers.append(peer)
began = time.monotonic()
print("held", len(peers), flush=True)
longest = 0
for peer in peers:
    peer.settimeout(max(0.1, 20 - (time.monotonic() - began)))
    try:
        data = peer.recv(1)
    except socket.timeout:
        print("still open after 20 s")
        sys.exit(1)
    except OSError:
        data = b""
    if data:
        print("answered", data)
        sys.exit(1)
    longest = max(longest, time.monotonic() - began)
print("longest %.1f s" % longest)
EOF_FLOOD
flood=$!
flooding() { grep -q '^held 1000$' "$work/flood.txt"; }
wait_for 20 flooding || fail "the flood did not begin: $(cat "$work/flood.txt")"
answer=$(upload printer-13 "$(random_id)" --cert "$work/fleet/printer-13.pem" --key "$work/fleet/printer-13.key")
[ "$answer" = 202 ] || fail "during the flood a printer was answered $answer"
wait "$flood" || fail "the flood: $(cat "$work/flood.txt")"
longest=$(sed -n 's/^longest \([0-9.]*\) s$/\1/p' "$work/flood.txt")
awk -v s="$longest" 'BEGIN { exit !(s <= 10) }' || fail "a connection without a handshake held $longest s"
logged=$(($(front_log | grep -c . || :) - logged_before))
[ "$logged" -le 5 ] || fail "the flood added $logged lines to the front's log: $(front_log | tail -n 5)"
echo "1000 connections without a handshake closed within $longest s, $logged lines logged meanwhile; a printer answered 202"

step "an upload through keeps its connection idle past the handshake's 5 s"
entry idle-upload "$(random_id)" >"$work/idle.export"
answer=$({ sleep 8; cat "$work/idle.export"; } | curl -sS -o /dev/null -w '%{http_code}' -X POST -T - \
    --cacert "$work/fleet/ca.pem" --resolve "collector.example:$port:127.0.0.1" \
    -H 'Content-Type: application/vnd.fdo.journal' --cert "$work/fleet/printer-13.pem" \
    --key "$work/fleet/printer-13.key" "https://collector.example:$port/upload" 2>>"$work/refused.log" || :)
[ "$answer" = 202 ] || fail "an upload idle for 8 s was answered $answer: $(tail -n 3 "$work/refused.log")"
echo "idle 8 s, then answered 202; printer-13 connected $(front_log | grep -c '^<5>upload from .*, certificate printer-13 serial' || :) times in all"

step "the table on the collector, its reading kept in a cache"
"$table" -D "$work/remote" --debug-dir "$work/debug" --cache "$work/cache" >"$work/table.txt" || fail "korvelW618Failures"
cat "$work/table.txt"
! grep -q 'forged' "$work/table.txt" || fail "a refused peer in the table"
head -n 1 "$work/table.txt" | grep -Eq '^4 hangs and [0-9]+ crashes of 5 signatures on 2 machines, ' ||
    fail "not 4 hangs and the crashes of 5 signatures"
# The common hang and the crash, each one signature on both printers; the abort one of the second
# build's own, new in it.
grep -Eq '^[0-9a-f]+ +2 +2 .* hang(  rose in .*)?$' "$work/table.txt" || fail "the common hang is not one signature on both"
grep -Eq '^[0-9a-f]+ +2 +2 .* crash(  rose in .*)?$' "$work/table.txt" || fail "the crash is not one signature on both"
grep -Eq "^[0-9a-f]+ +[0-9]+ +1 .* crash  new in 2\.0-1 \($(echo "$build_b" | cut -c1-8)\)$" "$work/table.txt" ||
    fail "the abort's signature not new in the second build"
grep -q '^  where: SIGSEGV in korvelW618Service ParsePrinterStatus()$' "$work/table.txt" || fail "the crash's where"
grep -q '^  where: SIGABRT in .*CheckPrinterConfig()' "$work/table.txt" || fail "the abort's where"
# Its example a crash's, with threads, though crashes left out were counted after it.
sed -n '/^  where: SIGABRT in .*CheckPrinterConfig()/,/^$/p' "$work/table.txt" |
    grep -Eq '^      #[0-9]+ korvelW618Service .* CheckPrinterConfig\(\)' || fail "the abort's threads"
grep -Eq '^ +2 +2 SIGSEGV, core dumped$' "$work/table.txt" || fail "the crashes not counted among the deaths"
grep -E '^ +[0-9]+ +1 SIGABRT' "$work/table.txt" | awk '{ n += $1 } END { exit n != 8 }' ||
    fail "the 8 aborts not counted among the deaths"
grep -q '^  machines: printer-1[23] ([0-9a-f]*) 1, printer-1[23] ([0-9a-f]*) 1$' "$work/table.txt" || fail "machines"
grep -Eq "korvelW618Service \[$stripped_id\] \+0x[0-9a-f]+ FlushSpool\(\), named here from $work/debug/" "$work/table.txt" ||
    fail "the stripped build's FlushSpool not named from its debug file"
"$table" -D "$work/remote" --since "$(date -d @"$began" '+%Y-%m-%d %H:%M:%S')" | head -n 1 | grep -Eq '^4 hangs and [0-9]+ crashes of 5' ||
    fail "--since"

step "the table again from its cache, only what came since read: the same"
"$table" -D "$work/remote" --debug-dir "$work/debug" --cache "$work/cache" >"$work/cached.txt" || fail "korvelW618Failures --cache"
cmp -s "$work/table.txt" "$work/cached.txt" || fail "the table from the cache: $(diff "$work/table.txt" "$work/cached.txt")"
ls "$work/cache"/table-*.cache >/dev/null || fail "no table kept in the cache"

step "the failures by build: the second build's rate the higher, the gate fails on it and passes on the first against itself"
"$table" -D "$work/remote" --builds >"$work/builds.txt" || fail "korvelW618Failures --builds"
cat "$work/builds.txt"
# rate BUILD: its failures a 1,000 hours, as the row shows them (the first interval after a number;
# the crash-free printers' comes after a share).
rate() { awk -v id="$1" '$NF == id { for (i = 2; i < NF; i++) if ($i ~ /^\[/ && $(i - 1) ~ /^[0-9]/) { print $(i - 1); exit } }' "$work/builds.txt"; }
rate_a=$(rate "$build_a") rate_b=$(rate "$build_b")
if [ -z "$rate_a" ] || [ -z "$rate_b" ]; then fail "no row for each build"; fi
awk -v a="$rate_a" -v b="$rate_b" 'BEGIN { exit !(b > a) }' || fail "the second build's rate $rate_b is not above the first's $rate_a"
grep -Eq "^1\.0-1 \($(echo "$build_a" | cut -c1-8)\) +1 " "$work/builds.txt" || fail "the first build not on one printer"
gate_status=0
"$table" -D "$work/remote" --gate "$build_b" --baseline "$build_a" >"$work/gate.txt" || gate_status=$?
cat "$work/gate.txt"
if [ "$gate_status" -ne 3 ] || ! grep -q '^worse: 2\.0-1' "$work/gate.txt"; then
    fail "the gate did not fail on the second build ($gate_status)"
fi
"$table" -D "$work/remote" --gate "$build_a" --baseline "$build_a" >"$work/gate.txt" ||
    fail "the gate failed on the first build against itself: $(cat "$work/gate.txt")"
grep -q '^not worse: 1\.0-1' "$work/gate.txt" || fail "the gate's word on the first build: $(cat "$work/gate.txt")"

step "the page in a browser: headless Chromium draws its charts, and its figures are the text table's"
"$table" -D "$work/remote" --debug-dir "$work/debug" --html "$work/page.html" --json >"$work/table.json" ||
    fail "korvelW618Failures --html --json"
sh scripts/ci/page.sh "$work/page.html" "$work/builds.txt" build-ci/failures-page.png worse || fail "the page"

step "a host name no upload came with a certificate of, named by the table given the front's log"
# Another printer's certificate, and the host name of a printer that has none.
answer=$(upload printer-99 "$heartbeat_timeout_id" --cert "$work/fleet/printer-13.pem" --key "$work/fleet/printer-13.key")
[ "$answer" = 202 ] || fail "the upload under another host name was answered $answer"
wait_for 10 has_arrived_from printer-99 || fail "the upload under another host name did not arrive"
front_log | sed 's/^<[0-9]*>//' >"$work/front.txt"
"$table" -D "$work/remote" --front-log "$work/front.txt" --cache "$work/cache" >"$work/claimed.txt" || fail "korvelW618Failures --front-log"
# The cache's table, with the entries that came since, as a whole read makes it.
"$table" -D "$work/remote" --front-log "$work/front.txt" --no-cache >"$work/whole.txt" || fail "korvelW618Failures --no-cache"
cmp -s "$work/claimed.txt" "$work/whole.txt" || fail "the refreshed table: $(diff "$work/whole.txt" "$work/claimed.txt")"
sed -n '/no upload was let through with a certificate of/,/^$/p' "$work/claimed.txt" >"$work/named.txt"
grep -q '^  printer-99 (' "$work/named.txt" || fail "printer-99 not named: $(cat "$work/claimed.txt")"
! grep -q '^  printer-1[23] (' "$work/named.txt" || fail "a printer with its own certificate named: $(cat "$work/named.txt")"
cat "$work/named.txt"
machine_cleanup || fail "printer-13 left something on the host"
echo "fleet: all passed in $(($(date +%s) - began)) s"
