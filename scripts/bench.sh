#!/bin/sh
# Builds the watchdog with optimisation and prints what it costs; takes about two minutes.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh g++ cmake make qtbase5-dev libsystemd-dev libboost-dev libbenchmark-dev procps psmisc elfutils
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DWATCHDOG_BENCH=ON
cmake --build build-bench -j"$(nproc)"
./build-bench/bench/watchdog_bench "$@"
