#!/bin/sh
# Before a release: everything CI proves on every change (.ci/run), then the package on each ARM
# machine it ships to: Debian 12 arm64 and armhf in containers under qemu-user, Debian 13 arm64 and
# armhf in virtual machines, each installed with apt and booted, the boot story and autopkgtest in
# each (scripts/ci/machines.sh); and the static analysis with Debian 13's tools. They run after
# CI's parts, not beside them: two cores cannot emulate them and keep CI's parts within its time.
# The roots and apt caches are the ones CI keeps. Its last line names the machines that passed.
set -eu
cd "$(dirname "$0")/../.."
start=$(date +%s)
arch=$(dpkg --print-architecture)
arm=$(for target in bookworm-arm64 bookworm-armhf trixie-arm64 trixie-armhf; do
    [ "${target#*-}" = "$arch" ] || echo "$target"
done | paste -sd ' ')

status=0
sh .ci/run || status=1
# The machines of this architecture are CI's: they passed when it did.
passed=
[ "$status" -ne 0 ] || passed=" bookworm-$arch trixie-$arch"

began=$(date +%s)
echo "=== the ARM machines: $arm"
# shellcheck disable=SC2086 # one word per machine
sh scripts/ci/machines.sh $arm || status=1
echo "=== the ARM machines: $([ "$status" -eq 0 ] && echo passed || echo FAILED) in $(($(date +%s) - began)) s"
began=$(date +%s)
echo "=== static analysis with Debian 13's tools"
analysis=passed
sh scripts/ci/analyze-debian13.sh || { analysis=FAILED; status=1; }
echo "=== static analysis with Debian 13's tools: $analysis in $(($(date +%s) - began)) s"
for target in $arm; do
    if grep -qx "=== Debian $target: passed in [0-9]* s" build-machines/*.log 2>/dev/null; then
        passed="$passed $target"
    fi
done
failed=
for target in "bookworm-$arch" "trixie-$arch" $arm; do
    case " $passed " in *" $target "*) ;; *) failed="$failed $target" ;; esac
done
echo "=== release: ${passed:+passed on$passed}${failed:+; FAILED on$failed}; Debian 13's analysis $analysis ($(($(date +%s) - start)) s)"
[ "$status" -eq 0 ] && [ -z "$failed" ]
