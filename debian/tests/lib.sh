# Sourced by the installed-package tests: the installed unit, its package root (from the unit's
# ExecStart), the stand-in service put in place of the real one, and waiting with a deadline.
# shellcheck disable=SC2034 # the names set here are read by the tests that source this file
unit=korvelW618Watchdog.service
control=/run/korvelW618-standin
exec_start=$(sed -n 's/^ExecStart=//p' "$(systemctl show -P FragmentPath "$unit")")
root=${exec_start%bin/korvelW618Watchdog}
service=${root}bin/korvelW618Service

fail() {
    echo "FAIL: $*" >&2
    journalctl --no-pager -n 30 -u "$unit" >&2 || :
    exit 1
}
# wait_for SECONDS COMMAND...: the source tree's, shared with the other shell tests.
. tests/wait_for.sh
starts() { wc -l 2>/dev/null <"$control/starts" || echo 0; }
last_start() { tail -n 1 "$control/starts"; }
is_standin() { [ "$(cat "/proc/$1/comm" 2>/dev/null)" = korvelW618Servi ]; }
running() {
    [ -e "$control/starts" ] || { echo 0; return; }
    while read -r pid; do is_standin "$pid" && echo "$pid"; done <"$control/starts" | wc -l
}
messages() { cat "${root}log/"*.log 2>/dev/null | sed 's/^[^)]*) //'; }
journal() { journalctl --no-pager -o cat -u "$unit" "$@"; }
# The latest entry of one kind of decision, field by field; the kinds are the journal catalog's,
# named below for the tests that source this file.
event() { journalctl --no-pager -u "$unit" -o export -n 1 MESSAGE_ID="$1"; }
events() { journalctl --no-pager -u "$unit" -o cat MESSAGE_ID="$1" | wc -l; }
event_start=510c86bacb0c4bbe8c751d328bc17a8f
event_not_found=a94510dfdd354a85b176ca61684358d6
event_heartbeat=561cfee1894d41d8b6fecdd09abf4435
event_killed=955abf47bd7747d58586e7800c684237
event_restart_loop=cefddd8a6dd1455b8bdcecd0119d448f
event_recovered=122de102bd7f41e3ba6354aa323c7cb6

# What the tests wait for, each asked again until its deadline.
has_starts() { [ "$(starts)" -eq "$1" ]; }
has_more_starts_than() { [ "$(starts)" -gt "$1" ]; }
gone() { ! is_standin "$1"; }
has_events() { [ "$(events "$1")" -eq "$2" ]; }
event_has() { event "$1" | grep -qx "$2"; }
warned() { journal -p warning..warning | grep -q "$1"; }

# The executable goes first: the watchdog would start another instance in between, and it would
# outlive the test.
stop_standins() {
    rm -f "$service"
    [ -e "$control/starts" ] || return 0
    while read -r pid; do
        if is_standin "$pid"; then kill -KILL "$pid" || :; fi
    done <"$control/starts"
}

# Puts the stand-in in place (the unit, restarting the absent service, starts it within seconds)
# and stops every instance of it when the test ends.
use_standin() {
    rm -rf "$control"
    install -m 755 debian/tests/standin "$service"
    trap stop_standins EXIT
    wait_for 10 has_more_starts_than 0 || fail "stand-in not started"
}
