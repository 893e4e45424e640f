#!/bin/sh
# Builds the watchdog for a demo package root, starts it with the stand-in service and follows its
# log. The watchdog runs in PID and mount namespaces of its own (tests/isolated.sh), so that its
# ps and killall see only the demo's processes, never a service running on this machine. Ctrl-C
# stops the watchdog, and with the namespaces every stand-in instance it started.
set -eu
cd "$(dirname "$0")/.."
root="$PWD/demo-root"
case "$root" in
    *[!A-Za-z0-9._/-]*) root=/tmp/korvelW618-demo ;; # the root must be safe to put into commands
esac

if [ -z "${DEMO_ISOLATED:-}" ]; then
    sh scripts/install-deps.sh g++ cmake make qtbase5-dev libsystemd-dev libboost-dev procps psmisc util-linux mount
    cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DWATCHDOG_INSTALL_UNIT=OFF \
        -DWATCHDOG_PACKAGE_ROOT="$root" -DCMAKE_INSTALL_PREFIX="$root/usr" # the manual page stays in the demo
    cmake --build build-demo -j"$(nproc)"
    cmake --install build-demo
    cp build-demo/standin/korvelW618Service "$root/bin/"
    rm -rf "$root/log" "$root/temp" "$root/cfg" "$root/standin"
    DEMO_ISOLATED=1 exec sh tests/isolated.sh sh scripts/demo.sh
fi

# From here on the first process of the namespaces: when it ends, so does every process in them.
stop() {
    trap - INT TERM EXIT
    [ -n "$tail" ] && kill "$tail" 2>/dev/null
    kill "$watchdog" 2>/dev/null || :
    wait "$watchdog" 2>/dev/null || :
    echo
    echo "stopped; the log stays in $root/log"
    exit 0
}

"$root/bin/korvelW618Watchdog" </dev/null >"$root/watchdog.out" 2>&1 &
watchdog=$!
tail=
trap stop INT TERM EXIT

while [ -z "$(ls "$root/log" 2>/dev/null)" ]; do sleep 0.1; done
echo "watchdog running on $root; Ctrl-C stops it and the service"
echo "try: make the service exit (echo exit > $root/standin/<pid>) or hang (echo hang > $root/standin/<pid>);"
echo "     the instances' PIDs, as the demo's namespace numbers them, are in $root/standin/starts"
tail -n +1 -F "$root"/log/*.log &
tail=$!
wait "$tail"
