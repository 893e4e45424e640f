#!/bin/sh
# Debian 13 (trixie): on a minimal trixie system, the README's test command passes, and the package
# built there installs there with its dependencies; then that package goes through the boot story
# in a trixie container under systemd (scripts/ci/systemd.sh).
set -eu
cd "$(dirname "$0")/../.."
. scripts/ci/lib.sh
sh scripts/install-deps.sh debootstrap util-linux git
root=${TMPDIR:-/tmp}/korvelW618-trixie
make_debian_root trixie "$root"

# A copy of this tree, as a clean clone would hold it.
rm -rf "$root/src"
copy_tree "$root/src"
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)

in_debian_root "$root" sh -c '
    set -eu
    cd /src
    echo "Debian $(cat /etc/debian_version)"
    sh scripts/test.sh
    deb=$(SOURCE_DATE_EPOCH='"$SOURCE_DATE_EPOCH"' sh scripts/package.sh | tail -n 1)
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$deb" >/dev/null
    dpkg-query -W -f="\${Status} \${Version} \${Depends}\n" korvel-w618-watchdog
    dpkg-query -W -f="\${Status}\n" korvel-w618-watchdog | grep -qx "install ok installed"
    apt-get purge -y korvel-w618-watchdog >/dev/null
    echo "Debian 13: tests passed, package installed and purged"
'
deb=$(ls "$root/src/build-package-$(dpkg --print-architecture)"/korvel-w618-watchdog_*.deb)
sh scripts/ci/systemd.sh trixie "$deb"
