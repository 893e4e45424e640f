#!/bin/sh
# ARM where it ships: the arm64 and armhf packages built for Debian 12 and 13 (scripts/ci/packages.sh
# leaves them in build-deb-RELEASE-ARCH/; built here if missing) installed with apt on a system of
# their own release and architecture, their dependencies from the archive, and taken through the
# boot story and the installed-package tests (scripts/ci/systemd.sh): Debian 12 in a container
# under qemu-user, Debian 13 in a virtual machine of qemu-system (machine_kind in scripts/ci/lib.sh).
# Usage: arm-systemd.sh [RELEASE-ARCH ...]   (default: all four, bookworm-arm64 bookworm-armhf
# trixie-arm64 trixie-armhf). Logs in build-arm-systemd/.
set -eu
cd "$(dirname "$0")/../.."
. scripts/ci/lib.sh
[ "$#" -gt 0 ] || set -- bookworm-arm64 bookworm-armhf trixie-arm64 trixie-armhf
# Installed here first: the lanes below run side by side and must not both call apt.
sh scripts/install-deps.sh debootstrap debian-archive-keyring qemu-user-static qemu-system-arm \
    systemd-container e2fsprogs openssh-client iproute2 util-linux procps >/dev/null
rm -rf build-arm-systemd
mkdir -p build-arm-systemd
began=$(date +%s)

for target in "$@"; do
    ls build-deb-"$target"/korvel-w618-watchdog_*_"${target#*-}".deb >/dev/null 2>&1 ||
        sh scripts/ci/debian-build.sh "${target%-*}" "${target#*-}" >/dev/null
done

# lane KIND TARGET...: of the TARGETs on that kind of machine, the roots all at once (made under
# emulation, each mostly waits for the archive or a core), then the boot stories one by one.
lane() {
    kind=$1
    shift
    targets=
    for target in "$@"; do
        [ "$(machine_kind "${target%-*}" "${target#*-}")" = "$kind" ] && targets="$targets $target"
    done
    pids=
    for target in $targets; do
        (
            made=$(date +%s)
            make_machine_root "${target%-*}" "${target#*-}"
            echo "$target: root ready in $(($(date +%s) - made)) s"
        ) &
        pids="$pids $!"
    done
    for pid in $pids; do wait "$pid" || { echo "a root was not made"; return 1; }; done
    for target in $targets; do
        started=$(date +%s)
        echo "=== Debian $target"
        sh scripts/ci/systemd.sh "${target%-*}" build-deb-"$target"/korvel-w618-watchdog_*_"${target#*-}".deb ||
            { echo "=== Debian $target: FAILED"; return 1; }
        echo "=== Debian $target: passed in $(($(date +%s) - started)) s"
    done
}
# The containers beside the virtual machines: a virtual machine keeps both cores busy, while a
# container's story mostly waits on systemd's and the watchdog's timers.
lane container "$@" >build-arm-systemd/containers.log 2>&1 &
containers=$!
lane vm "$@" >build-arm-systemd/vms.log 2>&1 &
vms=$!
status=0
wait "$containers" || status=1
wait "$vms" || status=1
cat build-arm-systemd/containers.log build-arm-systemd/vms.log
[ "$status" -eq 0 ] || { echo "FAIL: ARM packages under systemd" >&2; exit 1; }
echo "ARM: all passed in $(($(date +%s) - began)) s"
