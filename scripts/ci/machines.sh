#!/bin/sh
# The packages where they ship: each built for its Debian release and architecture
# (scripts/ci/sbuild.sh leaves them in build-deb-RELEASE-ARCH/; built here if missing) installed
# with apt on a system of that release and architecture, their dependencies from the archive, and
# taken through the boot story and the installed-package tests (scripts/ci/systemd.sh): this
# machine's architecture and Debian 12's ARM ones in containers (ARM under qemu-user), Debian 13's
# ARM ones in a virtual machine of qemu-system (machine_kind in scripts/ci/lib.sh). The recovery
# test (11 minutes, mostly waiting) runs on this machine's architecture only.
# Usage: machines.sh [RELEASE-ARCH ...]   (default: Debian 12 and 13 on this machine's
# architecture, arm64 and armhf; STORY_TESTS, as systemd.sh takes it, for every machine). Logs in
# build-machines/.
set -eu
cd "$(dirname "$0")/../.."
. scripts/ci/lib.sh
native=$(dpkg --print-architecture)
[ "$#" -gt 0 ] || set -- "bookworm-$native" "trixie-$native" bookworm-arm64 bookworm-armhf trixie-arm64 trixie-armhf
# Installed here first: the lanes below run side by side and must not both call apt.
sh scripts/install-deps.sh mmdebstrap debian-archive-keyring qemu-user-static qemu-system-arm \
    systemd-container e2fsprogs openssh-client iproute2 util-linux procps >/dev/null
rm -rf build-machines
mkdir -p build-machines
began=$(date +%s)

for target in "$@"; do
    ls build-deb-"$target"/korvel-w618-watchdog_*_"${target#*-}".deb >/dev/null 2>&1 ||
        RELEASES=${target%-*} ARCHES=${target#*-} sh scripts/ci/sbuild.sh >/dev/null
done

# In a virtual machine, whose eu-stack can attach (qemu-user's processes cannot be traced): a hang
# of the C++ stand-in, built for the machine's architecture with its symbols, must have the
# signature the same hang had on this machine's architecture, and so must a crash under
# systemd-coredump (scripts/ci/fleet.sh leaves both in build-ci/). Built here, before the lanes: cross_prepare may call apt.
for target in "$@"; do
    arch=${target#*-}
    [ "$(machine_kind "${target%-*}" "$arch")" = vm ] || continue
    for proof in hang-in-printer crash; do
        [ -s "build-ci/$proof.signature" ] ||
            { echo "FAIL: no $proof signature of this machine's architecture: run scripts/ci/fleet.sh first" >&2; exit 1; }
    done
    (
        . scripts/cross.sh
        cross_prepare "$arch"
        # shellcheck disable=SC2086 # one word per argument
        cmake -S . -B "build-standin-$arch" $CROSS_CMAKE_ARGS -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF &&
            cmake --build "build-standin-$arch" --target watchdog_standin
    ) >"build-machines/standin-$arch.log" 2>&1 ||
        { tail -n 20 "build-machines/standin-$arch.log"; echo "FAIL: the stand-in for $arch" >&2; exit 1; }
done

# lane TARGET...: their roots all at once (made under emulation, each mostly waits for the archive
# or a core), then their boot stories one by one.
lane() {
    sh scripts/ci/roots.sh "$@" || return 1
    for target in "$@"; do
        started=$(date +%s)
        echo "=== Debian $target"
        tests=${STORY_TESTS:-}
        [ -n "$tests" ] || [ "${target#*-}" = "$native" ] ||
            tests=$(sed -n 's/^Tests: //p' debian/tests/control | grep -vx recovery)
        named='' signature='' crash=''
        if [ -x "build-standin-${target#*-}/standin/korvelW618Service" ] &&
            [ "$(machine_kind "${target%-*}" "${target#*-}")" = vm ]; then
            named=$PWD/build-standin-${target#*-}/standin/korvelW618Service
            signature=$(cat build-ci/hang-in-printer.signature)
            crash=$(cat build-ci/crash.signature)
        fi
        NAMED_STANDIN=$named HANG_SIGNATURE=$signature CRASH_SIGNATURE=$crash STORY_TESTS=$tests \
            sh scripts/ci/systemd.sh "${target%-*}" build-deb-"$target"/korvel-w618-watchdog_*_"${target#*-}".deb ||
            { echo "=== Debian $target: FAILED"; return 1; }
        echo "=== Debian $target: passed in $(($(date +%s) - started)) s"
    done
}

# Side by side: a virtual machine keeps both cores busy, while a container's story mostly waits on
# systemd's and the watchdog's timers (the recovery test for ten minutes). Each lane boots its own
# machines, so no two stories see each other's processes.
containers='' vms='' lanes=''
for target in "$@"; do
    if [ "${target#*-}" = "$native" ]; then
        lanes="$lanes $target"
    elif [ "$(machine_kind "${target%-*}" "${target#*-}")" = container ]; then
        containers="$containers $target"
    else
        vms="$vms $target"
    fi
done
[ -z "$containers" ] || lanes="$lanes containers"
[ -z "$vms" ] || lanes="$lanes vms"
pids=
for name in $lanes; do
    # shellcheck disable=SC2086 # one word per target
    case "$name" in
    containers) set -- $containers ;;
    vms) set -- $vms ;;
    *) set -- "$name" ;;
    esac
    lane "$@" >"build-machines/$name.log" 2>&1 &
    pids="$pids $!"
done
status=0
for pid in $pids; do wait "$pid" || status=1; done
for name in $lanes; do cat "build-machines/$name.log"; done
[ "$status" -eq 0 ] || { echo "FAIL: packages under systemd" >&2; exit 1; }
echo "machines: all passed in $(($(date +%s) - began)) s"
