#!/bin/sh
# The README's demo as a person runs it: it builds, the watchdog starts the stand-in service on
# ./demo-root, and once it has, the demo is stopped as Ctrl-C would. It must write nothing outside
# this directory: no file of the machine's under /usr, /etc or /opt is new or changed after it.
# Run where the demo's packages are installed already (its own install would write there).
set -eu
cd "$(dirname "$0")/../.."
mkdir -p build-ci
out=build-ci/demo.out
marker=build-ci/demo.began
: >"$marker"
# In a process group of its own, which is sent what Ctrl-C's would be (TERM: a job started in the
# background ignores INT); the demo's first process in its namespaces takes the rest along.
setsid sh scripts/demo.sh </dev/null >"$out" 2>&1 &
demo=$!
started() { grep -q 'run service, index = 1' "$out"; }
waited=0
until started || [ "$waited" -ge 600 ] || ! kill -0 "$demo" 2>/dev/null; do
    sleep 1
    waited=$((waited + 1))
done
kill -TERM "-$demo" 2>/dev/null || :
wait "$demo" || :
if ! started; then
    cat "$out"
    echo "the demo did not start the service" >&2
    exit 1
fi
written=$(find /usr /etc /opt -xdev -newer "$marker" ! -type d 2>/dev/null || :)
if [ -n "$written" ]; then
    echo "the demo wrote outside its directory:" >&2
    echo "$written" >&2
    exit 1
fi
echo "the demo started the service in $waited s and wrote only in this directory:"
find . -path ./.git -prune -o -newer "$marker" ! -type d -print | grep -v '^./build-ci/' |
    sed 's|^\./\([^/]*\)/.*|\1/|' | sort | uniq -c
