# Sourced by the scripts that run the test suite.
# suite BUILD_DIR [CTEST_ARGUMENT...]: runs ctest there and ends the script when any test fails,
# is skipped or does not run.
suite() {
    dir=$1
    shift
    { code=0; ctest --test-dir "$dir" --output-on-failure "$@" 2>&1 || code=$?; echo "$code" >"$dir/ctest.status"; } |
        tee "$dir/ctest.out"
    status=$(cat "$dir/ctest.status")
    [ "$status" -eq 0 ] || exit "$status"
    if grep -E '\*\*\*Skipped|Not Run|No tests were found' "$dir/ctest.out" >/dev/null; then
        echo "tests in $dir were skipped or did not run" >&2
        exit 1
    fi
}
