#!/bin/sh
# The tests that start the real watchdog leave every other process of the machine alone: while a
# process named as the service runs outside their namespaces (a copy of the stand-in, as an
# installed service would run), the end-to-end tests that count the service and stop it by name
# pass as ever, and that process is neither killed nor counted.
# Usage: isolation_test.sh E2E_TESTS PACKAGE_ROOT ISOLATED_SH WORK_DIR
set -eu
e2e=$1
root=$2
isolated=$3
work=$4
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}
tests=$(dirname "$0")
# shellcheck source=tests/wait_for.sh
. "$tests/wait_for.sh"
is_standin() { [ "$(cat "/proc/$1/comm" 2>/dev/null)" = korvelW618Servi ]; }

rm -rf "$work"
mkdir -p "$work"
cp "$root/bin/korvelW618Service" "$work/"
"$work/korvelW618Service" </dev/null >/dev/null 2>&1 &
other=$!
trap 'kill -KILL "$other" 2>/dev/null || :' EXIT
wait_for 10 is_standin "$other" || fail "the other service did not start"

sh "$isolated" --root "$root" "$e2e" \
    --gtest_filter='EndToEnd.AbsentServiceIsStartedOnceAndEveryLineIsLogged:EndToEnd/Misbehaving.ServiceIsRestarted/Killed' ||
    fail "the end-to-end tests failed beside another service"
is_standin "$other" || fail "the other service was stopped"
echo "isolation test passed"
