#!/bin/sh
# Static analysis of the watchdog's own code (src/, evidence/, collector/): clang-tidy with the checks in .clang-tidy and
# cppcheck; and of every shell script (CI's, the tests', the installed-package tests', the
# package's postrm): shellcheck, and checkbashisms, since /bin/sh is dash. Any finding fails the
# run; each suppression sits where it applies, with its reason.
set -eu
cd "$(dirname "$0")/../.."
sh scripts/install-deps.sh g++ cmake make qtbase5-dev libsystemd-dev libboost-dev clang-tidy cppcheck shellcheck devscripts

cmake -S . -B build-analyze -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF >/dev/null
echo "clang-tidy"
clang-tidy --quiet -p build-analyze src/*.cpp evidence/*.cpp collector/*.cpp >build-analyze/clang-tidy.out 2>&1 ||
    { cat build-analyze/clang-tidy.out; echo "FAIL: clang-tidy" >&2; exit 1; }
echo "cppcheck"
# Since 2.11 cppcheck's default level leaves branches out, with a line saying so that fails the run
# (Debian 13's): where there is the choice, the whole analysis is asked for.
level=
if cppcheck --help | grep -q -- --check-level; then level=--check-level=exhaustive; fi
# shellcheck disable=SC2086 # no word, or one
cppcheck $level --enable=warning,style,performance,portability --std=c++17 --library=qt --inline-suppr \
    --error-exitcode=1 --quiet -I src -I evidence -I collector -I build-analyze/include -I build-analyze/watchdog/include \
    src/ evidence/ collector/
scripts=$({ grep -rlE '^#! */bin/sh' .ci scripts tests debian/tests packaging; find scripts tests debian/tests -name '*.sh'; } | sort -u)
echo "shellcheck and checkbashisms"
# shellcheck disable=SC2086 # one word per file
shellcheck --shell=sh --external-sources $scripts
# shellcheck disable=SC2086
checkbashisms --force $scripts
echo "static analysis found nothing"
