# Sourced by the shell tests that wait on conditions.
# wait_for SECONDS COMMAND...: polls until COMMAND succeeds; answers false after SECONDS.
wait_for() {
    deadline=$(($(date +%s) + $1))
    shift
    until "$@"; do
        [ "$(date +%s)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}
