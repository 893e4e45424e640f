# Sourced by the scripts that run the test suite.
# suite BUILD_DIR [CTEST_ARGUMENT...]: runs ctest there, SUITE_JOBS tests at a time, and ends the
# script when any test fails, is skipped or does not run. The tests that start the watchdog mostly
# wait on its one-second clock, each in namespaces of its own (tests/isolated.sh): by default four
# a core keep the cores about half busy, the longest test bounding the run.
suite() {
    dir=$1
    shift
    { code=0; ctest --test-dir "$dir" --output-on-failure -j"${SUITE_JOBS:-$((4 * $(nproc)))}" "$@" 2>&1 || code=$?
        echo "$code" >"$dir/ctest.status"; } |
        tee "$dir/ctest.out"
    status=$(cat "$dir/ctest.status")
    [ "$status" -eq 0 ] || exit "$status"
    if grep -E '\*\*\*Skipped|Not Run|No tests were found' "$dir/ctest.out" >/dev/null; then
        echo "tests in $dir were skipped or did not run" >&2
        exit 1
    fi
}
