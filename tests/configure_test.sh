#!/bin/sh
# Configuring accepts a package root only when it is absolute, holds nothing the shell would
# interpret, and leaves every command short enough; an accepted root is normalised to single
# slashes and one trailing slash.
# Usage: configure_test.sh SOURCE_DIR WORK_DIR
set -eu
src=$1
work=$2
long=/opt/$(printf '%0200d' 0)
failed=0

# expect ROOT accepted NORMALISED | expect ROOT refused MESSAGE-PART
expect() {
    rm -rf "$work"
    if cmake -S "$src" -B "$work" -DBUILD_TESTING=OFF -DWATCHDOG_PACKAGE_ROOT="$1" >"$work.out" 2>&1; then
        outcome=accepted
        detail=$(sed -n 's/^constexpr char kPackageRoot\[\] = "\(.*\)";$/\1/p' "$work/watchdog/include/WatchdogRoot.h")
    else
        outcome=refused
        detail=$(tr '\n' ' ' <"$work.out")
    fi
    ok=false
    case "$2:$outcome" in
    accepted:accepted) [ "$detail" = "$3" ] && ok=true ;;
    refused:refused) case "$detail" in *"$3"*) ok=true ;; esac ;;
    esac
    if $ok; then
        echo "ok: '$1' $2"
    else
        echo "FAIL: '$1' should be $2 with '$3', was $outcome: $detail"
        failed=1
    fi
}

expect /opt/korvel/w618 accepted /opt/korvel/w618/
expect /opt/korvel/w618/ accepted /opt/korvel/w618/
expect //opt//korvel///w618// accepted /opt/korvel/w618/
expect opt/korvel/w618 refused "is not an absolute path"
expect '/opt/korvel/w 618' refused "holds characters other than"
# shellcheck disable=SC2016 # a command substitution, literally
expect '/opt/korvel/$(reboot)' refused "holds characters other than"
expect '/opt/korvel/w618;x' refused "holds characters other than"
expect "$long" refused "is too long"
rm -rf "$work" "$work.out"
exit $failed
