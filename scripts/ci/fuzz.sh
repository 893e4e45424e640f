#!/bin/sh
# Differential fuzzing under AddressSanitizer and UBSan: each libFuzzer target checks the watchdog's
# code against a model of its own (tests/fuzz/). Any finding fails the run and leaves the input
# in build-fuzz/findings/. FUZZ_SECONDS (default 60) bounds each target's run; for a longer one:
#   FUZZ_SECONDS=3600 sh scripts/ci/fuzz.sh
set -eu
cd "$(dirname "$0")/../.."
sh scripts/install-deps.sh clang libclang-rt-14-dev cmake make qtbase5-dev tzdata
seconds=${FUZZ_SECONDS:-60}

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DWATCHDOG_SANITIZE=address -DWATCHDOG_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null
mkdir -p build-fuzz/findings

for target in snapshot time log journal; do
    corpus=build-fuzz/corpus/$target
    mkdir -p "$corpus"
    cp tests/fuzz/corpus/"$target"/* "$corpus"/
    echo "fuzzing $target for ${seconds}s"
    status=0
    build-fuzz/tests/fuzz/"${target}"_fuzz -max_total_time="$seconds" -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix=build-fuzz/findings/"$target"- "$corpus" \
        >build-fuzz/"$target".out 2>&1 || status=$?
    grep -E '^stat::number_of_executed_units|^Done' build-fuzz/"$target".out || :
    if [ "$status" -ne 0 ]; then
        tail -n 40 build-fuzz/"$target".out
        echo "FAIL: fuzz target $target found a difference or a fault (exit $status)" >&2
        exit 1
    fi
done
echo "fuzzing found nothing"
