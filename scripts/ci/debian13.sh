#!/bin/sh
# Debian 13 (trixie): on a minimal trixie system, the README's test command passes (without the
# sanitizer runs: they check the same sources as on Debian 12, where they ran), and the package
# built for trixie by sbuild (scripts/ci/sbuild.sh leaves it in build-deb-trixie-ARCH/) installs
# there with apt, its dependencies from the archive. The system is the root of the Debian 13 machine
# that scripts/ci/machines.sh boots for the package's boot story, under an overlay that takes every
# change and goes when this ends.
set -eu
cd "$(dirname "$0")/../.."
. scripts/ci/lib.sh
sh scripts/install-deps.sh mmdebstrap util-linux git
arch=$(dpkg --print-architecture)
overlay_machine trixie trixie-tests

deb=$(ls build-deb-trixie-"$arch"/korvel-w618-watchdog_*_"$arch".deb 2>/dev/null) ||
    { RELEASES=trixie ARCHES=$arch sh scripts/ci/sbuild.sh >/dev/null &&
        deb=$(ls build-deb-trixie-"$arch"/korvel-w618-watchdog_*_"$arch".deb); }
cp "$deb" "$root/src/"

# shellcheck disable=SC2016 # the inner shell's variables
in_debian_root "$root" sh -c '
    set -eu
    cd /src
    echo "Debian $(cat /etc/debian_version)"
    TEST_SANITIZERS=no sh scripts/test.sh
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ./'"$(basename "$deb")"' >/dev/null
    dpkg-query -W -f="\${Status} \${Version} \${Depends}\n" korvel-w618-watchdog
    dpkg-query -W -f="\${Status}\n" korvel-w618-watchdog | grep -qx "install ok installed"
    apt-get purge -y korvel-w618-watchdog >/dev/null
    echo "Debian 13: tests passed, package installed and purged"
'
