#!/bin/sh
# Differential fuzzing under AddressSanitizer and UBSan: each libFuzzer target checks the watchdog's
# code against a model of its own (tests/fuzz/). Any finding fails the run and leaves the input
# in build-fuzz/findings/. FUZZ_SECONDS (default 60) bounds each target's run; for a longer one:
#   FUZZ_SECONDS=3600 sh scripts/ci/fuzz.sh
set -eu
cd "$(dirname "$0")/../.."
sh scripts/install-deps.sh clang libclang-rt-dev cmake make qtbase5-dev libsystemd-dev libboost-dev tzdata
seconds=${FUZZ_SECONDS:-60}

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DWATCHDOG_SANITIZE=address -DWATCHDOG_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null
mkdir -p build-fuzz/findings

# fuzz TARGET: one target's run; its summary, or the end of its output and a failure.
fuzz() {
    target=$1
    corpus=build-fuzz/corpus/$target
    mkdir -p "$corpus"
    cp tests/fuzz/corpus/"$target"/* "$corpus"/
    status=0
    build-fuzz/tests/fuzz/"${target}"_fuzz -max_total_time="$seconds" -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix=build-fuzz/findings/"$target"- "$corpus" \
        >build-fuzz/"$target".out 2>&1 || status=$?
    echo "fuzzed $target for ${seconds}s: $(grep -E '^Done' build-fuzz/"$target".out || :)"
    if [ "$status" -ne 0 ]; then
        tail -n 40 build-fuzz/"$target".out
        echo "FAIL: fuzz target $target found a difference or a fault (exit $status)" >&2
        return 1
    fi
}

# Two targets at a time, one per core.
failed=0
for pair in "snapshot time" "log journal"; do
    pids=
    for target in $pair; do
        fuzz "$target" &
        pids="$pids $!"
    done
    for pid in $pids; do wait "$pid" || failed=1; done
done
[ "$failed" -eq 0 ] || exit 1
echo "fuzzing found nothing"
