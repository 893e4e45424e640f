#!/bin/sh
# Builds the watchdog for a demo package root, starts it with the stand-in service and follows its
# log. Ctrl-C stops the watchdog and every stand-in instance it started.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh g++ cmake make qtbase5-dev procps psmisc

root="$PWD/demo-root"
case "$root" in
    *[!A-Za-z0-9._/-]*) root=/tmp/korvelW618-demo ;; # the root must be safe to put into commands
esac
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DWATCHDOG_INSTALL_UNIT=OFF \
    -DWATCHDOG_PACKAGE_ROOT="$root" -DCMAKE_INSTALL_PREFIX="$root/usr" # the manual page stays in the demo
cmake --build build-demo -j"$(nproc)"
cmake --install build-demo
cp build-demo/standin/korvelW618Service "$root/bin/"
rm -rf "$root/log" "$root/temp" "$root/cfg" "$root/standin"

stop() {
    trap - INT TERM EXIT
    [ -n "$tail" ] && kill "$tail" 2>/dev/null
    kill "$watchdog" 2>/dev/null || :
    wait "$watchdog" 2>/dev/null || :
    # The service ignores SIGINT (started in the background) and outlives the watchdog: stop
    # each instance the watchdog started, by PID, if it is still the stand-in.
    if [ -e "$root/standin/starts" ]; then
        while read -r pid; do
            if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = korvelW618Servi ]; then
                kill "$pid" 2>/dev/null || :
            fi
        done <"$root/standin/starts"
    fi
    echo
    echo "stopped; the log stays in $root/log"
    exit 0
}

"$root/bin/korvelW618Watchdog" </dev/null >"$root/watchdog.out" 2>&1 &
watchdog=$!
tail=
trap stop INT TERM EXIT

while [ -z "$(ls "$root/log" 2>/dev/null)" ]; do sleep 0.1; done
echo "watchdog running as PID $watchdog on $root; Ctrl-C stops it and the service"
echo "try: kill the service (pkill -x korvelW618Servi), or make it hang (echo hang > $root/standin/<pid>)"
tail -n +1 -F "$root"/log/*.log &
tail=$!
wait "$tail"
