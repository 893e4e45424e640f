#!/bin/sh
# Static analysis of the watchdog's own code (src/): clang-tidy with the checks in .clang-tidy and
# cppcheck. Any finding fails the run; each suppression in the code sits where it applies.
set -eu
cd "$(dirname "$0")/../.."
sh scripts/install-deps.sh g++ cmake make qtbase5-dev clang-tidy cppcheck

cmake -S . -B build-analyze -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF >/dev/null
echo "clang-tidy"
clang-tidy --quiet -p build-analyze src/*.cpp >build-analyze/clang-tidy.out 2>&1 ||
    { cat build-analyze/clang-tidy.out; echo "FAIL: clang-tidy" >&2; exit 1; }
echo "cppcheck"
cppcheck --enable=warning,style,performance,portability --std=c++17 --library=qt --inline-suppr \
    --error-exitcode=1 --quiet -I src -I build-analyze/watchdog/include src/
echo "static analysis found nothing"
