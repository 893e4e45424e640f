#!/bin/sh
# The roots of the machines scripts/ci/machines.sh boots (make_machine_root in scripts/ci/lib.sh),
# made side by side ahead of their stories; each is kept while complete, so the stories find them.
# Usage: roots.sh RELEASE-ARCH...
set -eu
cd "$(dirname "$0")/../.."
. scripts/ci/lib.sh
pids=
for target in "$@"; do
    (
        made=$(date +%s)
        make_machine_root "${target%-*}" "${target#*-}"
        echo "$target: root ready in $(($(date +%s) - made)) s"
    ) &
    pids="$pids $!"
done
status=0
for pid in $pids; do wait "$pid" || status=1; done
[ "$status" -eq 0 ] || { echo "FAIL: a root was not made" >&2; exit 1; }
