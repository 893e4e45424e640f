# Sourced by the proofs that need a copy of this tree or a minimal Debian system.

# copy_tree DIR: this tree's files, as a clean clone would hold them (tracked, and untracked ones
# git does not ignore), copied into DIR; outside git (a copy made here), all but build trees.
copy_tree() {
    mkdir -p "$1"
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -co --exclude-standard -z | tar --null -T - -cf - | tar -xf - -C "$1"
    else
        tar --exclude='./build*' --exclude='./obj-*' --exclude=./demo-root -cf - . | tar -xf - -C "$1"
    fi
}

# The Debian archive this machine's own apt sources name (deb822 or one-line format).
debian_mirror() {
    mirror=$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
        tr ' ' '\n' | grep -m 1 '/debian/*$' || :)
    [ -n "$mirror" ] || mirror=$(sed -n 's/^deb[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]*\)\{0,1\}\([^[:space:]]*\/debian\/*\)[[:space:]].*/\2/p' \
        /etc/apt/sources.list 2>/dev/null | head -n 1)
    [ -n "$mirror" ] || { echo "no Debian archive in this machine's apt sources" >&2; return 1; }
    echo "$mirror"
}

# make_debian_root RELEASE DIR [PACKAGE,...]: a minimal Debian RELEASE in DIR, checked against the
# Debian archive keyring, made once and reused while DIR/.complete exists.
make_debian_root() {
    [ -e "$2/.complete" ] && return 0
    sh scripts/install-deps.sh debootstrap debian-archive-keyring
    rm -rf "$2"
    debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
        ${3:+--include="$3"} "$1" "$2" "$(debian_mirror)" >"$2.debootstrap.log" 2>&1 ||
        { tail -n 30 "$2.debootstrap.log"; echo "debootstrap $1 failed" >&2; return 1; }
    cp /etc/resolv.conf "$2/etc/resolv.conf"
    touch "$2/.complete"
}

# in_debian_root DIR COMMAND...: runs COMMAND in DIR as its root, in mount and PID namespaces of its
# own: /proc, /dev and /sys are mounted there and vanish with the namespaces, whatever fails, and
# the command's processes (and ps -A) see no process of the host.
in_debian_root() {
    root=$1
    shift
    unshare --mount --pid --fork --mount-proc="$root/proc" sh -c '
        set -e
        root=$1
        shift
        mount --make-rprivate /
        mount --rbind /dev "$root/dev"
        mount --rbind /sys "$root/sys"
        mount -t tmpfs tmpfs "$root/tmp"
        exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
            LANG=C.UTF-8 "$@"' in_debian_root "$root" "$@"
}
