#!/bin/sh
# The collector's intake over HTTPS: for each count of printers (default 100, 1000 and 10000), that
# many uploading at once (bench/uploaders.py, each with a printer's certificate) through the TLS
# front into systemd-journal-remote, both set up from the table's examples as the manual says (each
# in a mount namespace of its own where its configuration is in the manual's place: run as root).
# Prints, for each, how many connected and were answered, events a second, the processor time of
# the front and journal-remote an event, and whether every event is in the journal. Passes or fails
# nothing. Usage: sh scripts/bench-ingest.sh [PRINTERS...]
set -eu
cd "$(dirname "$0")/.."
. scripts/ci/collector.sh
sh scripts/install-deps.sh cmake systemd systemd-journal-remote haproxy openssl python3 iproute2 util-linux >/dev/null
work=$PWD/build-bench-ingest
events=20 # a printer's, sent at once
keys=20   # printers' certificates, used in turn
rm -rf "$work"
cmake -S . -B "$work/build" -DBUILD_TESTING=OFF >/dev/null
examples=$work/build/examples
hang=$(sed -n 's/^set(WATCHDOG_EVENT_HEARTBEAT_TIMEOUT "\([0-9a-f]*\)")$/\1/p' CMakeLists.txt)
certificates() { sh "$examples/collector/make-certificates" "$@"; }
certificates "$work/fleet" authority
certificates "$work/fleet" collector collector.example
k=0
while [ "$k" -lt "$keys" ]; do
    certificates "$work/fleet" printer "printer-$k"
    k=$((k + 1))
done
collector_prepare "$work" "$examples"
in_place "$work/front" /etc/haproxy haproxy -db -f /etc/haproxy/haproxy.cfg >"$work/front.log" 2>&1 &
front=$!
# shellcheck disable=SC2086 # the drop-in's command, a word an argument
in_place "$examples/collector/journal-remote.conf" /etc/systemd/journal-remote.conf \
    systemd-socket-activate -l "$backend" $remote_command >"$work/remote.log" 2>&1 &
remote=$!
trap 'kill "$front" "$remote" 2>/dev/null || :' EXIT
sleep 1
# Processor time of a PID, in clock ticks: user and system.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
# ratio A B K: A times K over B, whole.
ratio() { awk -v a="$1" -v b="$2" -v k="$3" 'BEGIN { printf "%.0f", (b > 0 ? a * k / b : 0) }'; }
stored() { journalctl -D "$work/remote" -q -o cat --output-fields=MESSAGE_ID "BENCH_RUN=$1" 2>/dev/null | wc -l; }

echo "$(nproc) cores, $(. /etc/os-release && echo "$PRETTY_NAME"), $(haproxy -v | head -n 1 | cut -d' ' -f1-3)," \
    "systemd $(journalctl --version | sed -n '1s/[^0-9]*\([0-9]*\).*/\1/p'), open files at most $(awk '/^Max open files/ { print $5 }' /proc/self/limits)"
printf '%-9s %-9s %-9s %-7s %-10s %-14s %-14s %s\n' printers connected answered failed events/s \
    "front µs/event" "remote µs/event" "events stored"
[ $# -gt 0 ] || set -- 100 1000 10000
run=0
for printers in "$@"; do
    run=$((run + 1))
    before=$(($(ticks "$front") + $(ticks "$remote")))
    front_before=$(ticks "$front")
    result=$(python3 bench/uploaders.py 127.0.0.1 collector.example "$port" "$work/fleet/ca.pem" "$work/fleet" "$keys" \
        "$printers" "$events" "$hang" "$run" 2>"$work/uploaders.log" | tail -n 1) || result="0 0 $printers 0"
    # shellcheck disable=SC2086 # four figures (the loop's list is taken already)
    set -- $result
    sleep 2 # the last entries written
    front_ticks=$(($(ticks "$front") - front_before))
    remote_ticks=$(($(ticks "$front") + $(ticks "$remote") - before - front_ticks))
    sent=$(($2 * events))
    printf '%-9s %-9s %-9s %-7s %-10s %-14s %-14s %s of %s\n' "$printers" "$1" "$2" "$3" "$(ratio "$sent" "$4" 1)" \
        "$(ratio "$front_ticks" "$sent" $((1000000 / hz)))" "$(ratio "$remote_ticks" "$sent" $((1000000 / hz)))" \
        "$(stored "$run")" "$sent"
done
