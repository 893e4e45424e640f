#!/bin/sh
# arm64 and armhf: the watchdog cross-built with Debian's cross compilers (warnings as errors) and
# the whole suite, end-to-end, soak and package tests included, run under qemu-user. qemu-user
# refuses the child-subreaper call, so a native reaper starts each test program and takes that
# role for it (tests/ChildReaper.cpp). ARCHES="arm64" limits the run to one architecture.
set -eu
cd "$(dirname "$0")/../.."
. scripts/cross.sh
. scripts/suite.sh
sh scripts/install-deps.sh g++ cmake make qtbase5-dev dpkg-dev file procps psmisc systemd systemd-journal-remote elfutils tzdata

# The native reaper, built for this machine.
mkdir -p build-reaper
c++ -std=c++17 -O2 -Wall -Wextra -Itests -o build-reaper/subreaper tests/fixtures/Subreaper.cpp tests/ChildReaper.cpp

for arch in ${ARCHES:-arm64 armhf}; do
    began=$(date +%s)
    echo "=== $arch"
    cross_prepare "$arch"
    cross_register_emulator "$arch"
    # shellcheck disable=SC2086 # one word per argument
    cmake -S . -B "build-$arch" $CROSS_CMAKE_ARGS -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DWATCHDOG_WERROR=ON \
        "-DCMAKE_CROSSCOMPILING_EMULATOR=$PWD/build-reaper/subreaper;env;QEMU_LD_PREFIX=$CROSS_SYSROOT;WATCHDOG_TEST_EMULATED=1"
    cmake --build "build-$arch" -j"$(nproc)"
    file -L "build-$arch/testroot/korvelW618Watchdog"
    suite "build-$arch"
    echo "=== $arch: suite passed under emulation in $(($(date +%s) - began)) s"
done
