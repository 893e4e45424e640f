# A collector as the table's examples set it up, for the fleet and the intake benchmark (sourced;
# run as root): each program in a mount namespace of its own where its configuration is in the
# manual's place.

# collector_prepare WORK EXAMPLES: /etc/haproxy as the manual fills it in WORK/front (the fleet's
# keys, certificates and revocation list already in WORK/fleet, the collector's for
# collector.example); sets port
# (the front's), backend (journal-remote's address) and remote_command (the service drop-in's
# command, writing into WORK/remote/). Returns 1, saying so, where a port of the manual is taken.
collector_prepare() {
    mkdir -p "$1/front" "$1/remote"
    cat "$1/fleet/collector.example.pem" "$1/fleet/collector.example.key" >"$1/front/collector.pem"
    cp "$1/fleet/ca.pem" "$1/front/fleet-ca.pem"
    cp "$1/fleet/crl.pem" "$1/front/fleet-crl.pem"
    cp "$2/collector/haproxy.cfg" "$1/front/haproxy.cfg"
    port=$(sed -n 's/^ *bind :\([0-9]*\) .*/\1/p' "$1/front/haproxy.cfg")
    backend=$(sed -n 's/^ListenStream=\(.\+\)$/\1/p' "$2/collector/journal-remote.socket.conf")
    # shellcheck disable=SC2034 # for the caller
    remote_command=$(sed -n 's/^ExecStart=\(.\+\)$/\1/p' "$2/collector/journal-remote.service.conf" |
        sed "s|--output=[^ ]*/|--output=$1/remote/|")
    for each in "$port" "${backend##*:}"; do
        ! ss -Htln "sport = :$each" | grep -q . || { echo "port $each is taken: the collector's ports are the manual's" >&2; return 1; }
    done
}

# in_place SOURCE TARGET COMMAND...: the command in a mount namespace of its own where SOURCE is
# at TARGET. Only in the background (it execs): $! is then the command's PID.
in_place() {
    # shellcheck disable=SC2016 # for the namespace's shell
    exec unshare -m sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' in_place "$@"
}
