#!/bin/sh
# What CI's parts install for themselves, installed before they run side by side: two apt runs at
# once fail on apt's lock. Each part still installs what it misses when run alone.
set -eu
cd "$(dirname "$0")/../.."
sh scripts/install-deps.sh arch-test binutils clang clang-tidy cmake cppcheck debhelper \
    debian-archive-keyring devscripts diffoscope-minimal disorderfs dpkg-dev e2fsprogs faketime file g++ \
    git groff-base iproute2 libclang-rt-dev libgtest-dev locales-all make man-db mmdebstrap \
    openssh-client piuparts procps psmisc qemu-system-arm qemu-user-static qtbase5-dev libsystemd-dev libboost-dev reprotest sbuild \
    shellcheck systemd systemd-container tzdata uidmap util-linux \
    g++-aarch64-linux-gnu binutils-aarch64-linux-gnu g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf
# The ARM architectures known to apt, for the suites under emulation (scripts/cross.sh).
added=
for arch in arm64 armhf; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || { dpkg --add-architecture "$arch" && added=yes; }
done
[ -z "$added" ] || apt-get update
# qemu-user for the ARM architectures, registered once: parts that run side by side would
# otherwise race to register it.
. scripts/cross.sh
cross_register_emulator arm64
cross_register_emulator armhf
