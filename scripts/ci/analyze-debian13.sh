#!/bin/sh
# The static analysis (scripts/ci/analyze.sh) with Debian 13's own clang-tidy, cppcheck, shellcheck
# and checkbashisms, which find what Debian 12's do not: on the root of the Debian 13 machine that
# scripts/ci/machines.sh boots, under an overlay that takes every change and goes when this ends.
set -eu
cd "$(dirname "$0")/../.."
. scripts/ci/lib.sh
sh scripts/install-deps.sh mmdebstrap util-linux git
overlay_machine trixie trixie-analysis
# shellcheck disable=SC2016 # the inner shell's command
in_debian_root "$root" sh -c 'cd /src && echo "Debian $(cat /etc/debian_version)" && sh scripts/ci/analyze.sh'
