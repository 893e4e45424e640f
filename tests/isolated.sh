#!/bin/sh
# Runs one test that starts the real watchdog or the stand-in service in PID and mount namespaces
# of its own (/proc mounted for them), so that ps -A and killall, the test's and the watchdog's,
# see the test's own processes only: tests run side by side, beside a booted machine, and on a
# machine where the real service runs, and none stops another's service. With --root, the package
# root the watchdog was built for is the test's own as well: a scratch directory beside it, holding
# the same bin/, is mounted over it for the test alone. The scratch directory goes when the test
# passes and stays, named on standard error, when it fails.
# As root through unshare; as another user in a user namespace of its own too, where the kernel
# allows one.
# Usage: isolated.sh [--root DIR] COMMAND [ARG...]
set -eu
root=
if [ "${1:-}" = --root ]; then
    root=${2%/}
    shift 2
fi
# Listing a program's tests starts nothing, and needs no namespace: a package build, in a namespace
# of its own already, lists them without being allowed to make more.
for arg in "$@"; do
    [ "$arg" != --gtest_list_tests ] || exec "$@"
done

user=
[ "$(id -u)" -eq 0 ] || user='--user --map-root-user'
# shellcheck disable=SC2086 # $user: no word, or two options
if ! unshare $user --pid --fork --mount --mount-proc true 2>/dev/null; then
    echo "isolated.sh: cannot make PID and mount namespaces for the test: $(unshare $user --pid --fork --mount --mount-proc true 2>&1)" >&2
    [ -z "$user" ] || echo "isolated.sh: as a user other than root, enable user namespaces" \
        "(sysctl kernel.unprivileged_userns_clone=1; on Ubuntu also kernel.apparmor_restrict_unprivileged_userns=0)," \
        "or run the tests as root" >&2
    exit 1
fi

if [ -z "$root" ]; then
    # shellcheck disable=SC2086 # $user as above
    exec unshare $user --pid --fork --kill-child --mount --propagation private --mount-proc "$@"
fi
mkdir -p "$root"
scratch=$(mktemp -d "$root.isolated.XXXXXX")
mkdir "$scratch/root"
[ ! -d "$root/bin" ] || mkdir "$scratch/root/bin"
status=0
# shellcheck disable=SC2086,SC2016 # $user as above; the inner shell's variables
unshare $user --pid --fork --kill-child --mount --propagation private --mount-proc sh -c '
    set -e
    [ ! -d "$1/bin" ] || mount --bind "$1/bin" "$2/root/bin"
    mount --rbind "$2/root" "$1"
    shift 2
    exec "$@"' isolated "$root" "$scratch" "$@" || status=$?
if [ "$status" -eq 0 ]; then
    rm -rf "$scratch"
else
    echo "isolated.sh: the test's package root is left in $scratch/root" >&2
fi
exit "$status"
