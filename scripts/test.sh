#!/bin/sh
# Builds the watchdog and runs every test, then again under AddressSanitizer and UBSan, and the
# log's tests and the table's reading on threads under ThreadSanitizer. A test that is skipped or does not run fails the run as much
# as one that fails. TEST_SANITIZERS=no leaves out the sanitizer runs (CI's Debian 13 run, whose
# sources the Debian 12 run checked under them already).
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh g++ cmake make qtbase5-dev libsystemd-dev libboost-dev libgtest-dev procps psmisc elfutils \
    dpkg-dev file systemd systemd-journal-remote man-db tzdata util-linux mount
jobs=$(nproc)

. scripts/suite.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWATCHDOG_WERROR=ON
cmake --build build -j"$jobs"
suite build
[ "${TEST_SANITIZERS:-yes}" != no ] || exit 0

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DWATCHDOG_SANITIZE=address -DWATCHDOG_WERROR=ON
cmake --build build-sanitize -j"$jobs"
# The same tests: ctest starts the longest first where it knows how long each took.
mkdir -p build-sanitize/Testing/Temporary
cp build/Testing/Temporary/CTestCostData.txt build-sanitize/Testing/Temporary/
suite build-sanitize

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DWATCHDOG_SANITIZE=thread -DWATCHDOG_WERROR=ON
cmake --build build-tsan -j"$jobs" --target unit_tests failures_tests
export TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp"
suite build-tsan -R '^(LogTest\.|FailuresCommand\.(TheSameTableWhateverTheNumberOfThreads|ACachedRefresh))'
