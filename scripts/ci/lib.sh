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

# use_emulator ARCH: another architecture's programs run under qemu-user from here on.
use_emulator() {
    [ -z "$1" ] || [ "$1" = "$(dpkg --print-architecture)" ] && return 0
    . scripts/cross.sh
    cross_register_emulator "$1"
}

# roots_dir: the one place where the Debian systems made here are kept between runs, with one apt
# cache per release that every root and build of that release shares.
roots_dir() { echo "${TMPDIR:-/tmp}/korvelW618-roots"; }

# mmdebstrap_root RELEASE OUT VARIANT PACKAGE,... ARCH [HOOK...]: a Debian RELEASE of mmdebstrap's
# VARIANT with PACKAGEs (may be empty), made from the archive this machine's apt sources name and
# checked against Debian's keyring, into OUT: a directory, or a tarball where OUT ends in .tar. For
# another ARCH than this machine's (empty: this one), its programs run under qemu-user
# (binfmt_misc). Each HOOK is an mmdebstrap option (--essential-hook=..., --customize-hook=...).
# The packages come from the release's apt cache, and new ones go back to it; its lock and partial
# directory stay the builds' (sbuild shares the cache from the build user's namespace), and the
# root does not keep their owner.
mmdebstrap_root() {
    sh scripts/install-deps.sh mmdebstrap debian-archive-keyring arch-test >&2
    use_emulator "${5:-}"
    mm_release=$1 mm_out=$2 mm_variant=$3 mm_include=$4 mm_arch=$5
    shift 5
    mm_cache=$(roots_dir)/apt-$mm_release
    mkdir -p "$mm_cache"
    rm -rf "$mm_out"
    # shellcheck disable=SC2016 # mmdebstrap's hook shell expands $1, the root
    mmdebstrap --mode=root --variant="$mm_variant" --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
        ${mm_include:+--include="$mm_include"} ${mm_arch:+--architectures="$mm_arch"} \
        --skip=download/empty --skip=essential/unlink \
        --setup-hook='mkdir -p "$1"/var/cache/apt/archives' \
        --setup-hook="sync-in $mm_cache /var/cache/apt/archives/" \
        "$@" --customize-hook="cp -n \"\$1\"/var/cache/apt/archives/*.deb $mm_cache/ 2>/dev/null || :" \
        --customize-hook='chown -R 0:0 "$1"/var/cache/apt/archives' \
        "$mm_release" "$mm_out" "$(debian_mirror)"
}

# make_debian_root RELEASE DIR [PACKAGE,... [ARCH [HOOK...]]]: a minimal Debian RELEASE (mmdebstrap's
# minbase, with PACKAGEs) in DIR, able to reach the archive and with its package lists, made once
# and reused while DIR/.root-complete exists.
make_debian_root() {
    [ -e "$2/.root-complete" ] && return 0
    mr_release=$1 mr_dir=$2 mr_include=${3:-} mr_arch=${4:-}
    if [ "$#" -ge 4 ]; then shift 4; else shift "$#"; fi
    mkdir -p "$(dirname "$mr_dir")"
    # shellcheck disable=SC2016 # mmdebstrap's hook shell expands $1, the root
    mmdebstrap_root "$mr_release" "$mr_dir" minbase "$mr_include" "$mr_arch" --skip=cleanup/apt/lists "$@" \
        --customize-hook='cp /etc/resolv.conf "$1/etc/resolv.conf"' >"$mr_dir.mmdebstrap.log" 2>&1 ||
        { tail -n 30 "$mr_dir.mmdebstrap.log"; echo "mmdebstrap $mr_release $mr_arch failed" >&2; return 1; }
    touch "$mr_dir/.root-complete"
}

# in_debian_root DIR COMMAND...: runs COMMAND in DIR as its root, in mount and PID namespaces of its
# own: /proc, /dev and /sys are mounted there and vanish with the namespaces, whatever fails, and
# the command's processes (and ps -A) see no process of the host.
in_debian_root() {
    root=$1
    shift
    # shellcheck disable=SC2016 # the inner shell's variables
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

# overlay_machine RELEASE NAME: the root of this architecture's machine of RELEASE (made where it is
# not) under an overlay in $(roots_dir)/NAME that takes every change and goes when the calling
# script ends; root names it, with a copy of this tree, as a clean clone would hold it, in /src.
overlay_machine() {
    make_machine_root "$1" "$(dpkg --print-architecture)"
    work=$(roots_dir)/$2
    trap 'umount -R "$work/root" 2>/dev/null || :; rm -rf "$work"' EXIT
    trap 'exit 1' INT TERM
    umount -R "$work/root" 2>/dev/null || :
    rm -rf "$work"
    overlay_root "$(machine_root "$1" "$(dpkg --print-architecture)")" "$work"
    root=$work/root
    copy_tree "$root/src"
}

# overlay_root BASE WORK: WORK/root, an overlay on BASE that takes every change (in WORK/upper), so
# that BASE stays as it was made. Unmounted by umount -R WORK/root.
overlay_root() {
    mkdir -p "$2/upper" "$2/overlay-work" "$2/root"
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/overlay-work" "$2/root"
}

. tests/wait_for.sh

# The heartbeat-timeout event's MESSAGE_ID, as CMakeLists.txt fixes it.
# shellcheck disable=SC2034 # read by the scripts that source this file
heartbeat_timeout_id=$(sed -n 's/^set(WATCHDOG_EVENT_HEARTBEAT_TIMEOUT "\([0-9a-f]*\)")$/\1/p' CMakeLists.txt)
# shellcheck disable=SC2034
crash_id=$(sed -n 's/^set(WATCHDOG_EVENT_CRASH "\([0-9a-f]*\)")$/\1/p' CMakeLists.txt)

# In a machine (machine_run), the C++ stand-in (tests/fixtures/StandInService.cpp) built for the
# package root /opt/korvel/w618/, and the watchdog's heartbeat-timeout events:
# standin_starts: how many instances it started; standin_tell WORDS: the latest instance reads
# them (hang-in-printer, exit, ...); heartbeat_timeouts: how many events; last_hang_field FIELD:
# that field of the latest event. Predicates for wait_for beside them.
standin_control=/opt/korvel/w618/standin
standin_starts() { machine_run sh -c "cat $standin_control/starts 2>/dev/null" | wc -l; }
standin_started_more_than() { [ "$(standin_starts)" -gt "$1" ]; }
# shellcheck disable=SC2016 # expanded by the machine's shell
standin_tell() { machine_run sh -c 'echo "$1" >"$2/$(tail -n 1 "$2/starts")"' sh "$1" "$standin_control"; }
heartbeat_timeouts() { machine_run journalctl -q -o json MESSAGE_ID="$heartbeat_timeout_id" | wc -l; }
has_heartbeat_timeouts() { [ "$(heartbeat_timeouts)" -ge "$1" ]; }
last_hang_field() { machine_run journalctl -q -n 1 -o cat --output-fields="$1" MESSAGE_ID="$heartbeat_timeout_id"; }
# The same for the crash events: crashes, has_crashes N, last_crash_field FIELD.
crashes() { machine_run journalctl -q -o json MESSAGE_ID="$crash_id" | wc -l; }
has_crashes() { [ "$(crashes)" -ge "$1" ]; }
last_crash_field() { machine_run journalctl -q -n 1 -o cat --output-fields="$1" MESSAGE_ID="$crash_id"; }

# machine_kind RELEASE ARCH: the machine for a Debian RELEASE of ARCH: this machine's architecture,
# or another one's on Debian 12, a container; another architecture on Debian 13, whose systemd
# does not run under qemu-user ("Failed to spawn executor"), a virtual machine.
machine_kind() {
    if [ "$2" = "$(dpkg --print-architecture)" ] || [ "$1" = bookworm ]; then echo container; else echo vm; fi
}

# machine_root RELEASE ARCH: where make_machine_root keeps the root of such a machine.
machine_root() {
    echo "$(roots_dir)/$1-$2-$(machine_kind "$1" "$2")"
}

# make_machine_root RELEASE ARCH: the minimal system with systemd, dbus and autopkgtest; a virtual
# machine's also with udev, an ssh server and Debian's kernel, whose initramfs holds only what
# finds the root on a virtio disk (the default one on armhf lacks virtio_blk; a small one is also
# made sooner under emulation). Made once, kept while complete; whoever asks for it while it is
# being made waits for it (flock on its lock file).
make_machine_root() {
    dir=$(machine_root "$1" "$2")
    [ -e "$dir/.machine-complete" ] && return 0
    mkdir -p "$(dirname "$dir")"
    (
        flock 9
        make_machine_root_now "$1" "$2"
    ) 9>"$dir.lock"
}
make_machine_root_now() {
    dir=$(machine_root "$1" "$2")
    [ -e "$dir/.machine-complete" ] && return 0
    if [ "$(machine_kind "$1" "$2")" = container ]; then
        make_debian_root "$1" "$dir" systemd,systemd-sysv,dbus,autopkgtest "$2" || return 1
    else
        make_debian_root "$1" "$dir" systemd,systemd-sysv,dbus,autopkgtest,udev,openssh-server,initramfs-tools "$2" || return 1
        use_emulator "$2"
        case "$2" in arm64) kernel=linux-image-arm64 ;; armhf) kernel=linux-image-armmp-lpae ;; *) return 2 ;; esac
        printf 'virtio_pci\nvirtio_blk\next4\n' >"$dir/etc/initramfs-tools/modules"
        printf 'MODULES=list\nCOMPRESS=gzip\n' >"$dir/etc/initramfs-tools/conf.d/virtual-machine.conf"
        in_debian_root "$dir" sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -q -y --no-install-recommends $kernel" \
            >"$dir.kernel.log" 2>&1 || { tail -n 30 "$dir.kernel.log" >&2; echo "$kernel: not installed" >&2; return 1; }
        rm -f "$dir"/var/cache/apt/archives/*.deb
    fi
    touch "$dir/.machine-complete"
}

# Machines: a Debian root booted with systemd as PID 1, commands run in it, stopped, cleaned up.
# machine_start KIND ROOT WORK ARCH boots the root in ROOT (of architecture ARCH) as
#   container  PID 1 of a systemd-nspawn container in cgroups of its own (named after WORK), the
#              root's changes written to it; another architecture's programs run under qemu-user;
#   vm         a virtual machine of qemu-system, software-emulated, booting the kernel and initramfs
#              installed in ROOT from a disk image of ROOT made at the first start in WORK (later
#              starts boot the same disk); commands go over ssh to a loopback port.
# and returns once systemd reports the system running (or degraded). machine_run COMMAND... runs a
# command in it (its exit status, standard output and error come back); machine_wait_exit SECONDS
# waits until the machine has ended (a reboot ends it too: start it again); machine_cleanup, for a
# trap, powers it off, kills what it left and reports anything left on the host.
MACHINE_KIND=
MACHINE_PID=
MACHINE_INIT=
MACHINE_WORK=
MACHINE_PORT=
MACHINE_CGROUPS=
# How long a virtual machine's boot may take, to ssh and again to systemd's "running": software-
# emulated beside the rest of CI, one took over five minutes.
vm_boot_seconds=600

machine_start() {
    MACHINE_KIND=$1
    MACHINE_ROOT=$2
    MACHINE_WORK=$3
    MACHINE_ARCH=$4
    use_emulator "$MACHINE_ARCH"
    "machine_start_$MACHINE_KIND" || return 1
    wait_for "$([ "$MACHINE_KIND" = vm ] && echo "$vm_boot_seconds" || echo 60)" machine_booted || {
        echo "the machine did not boot: $MACHINE_STATE; jobs: $(machine_run systemctl list-jobs --no-pager 2>&1)" >&2
        tail -n 30 "$MACHINE_WORK/console.log" >&2
        return 1
    }
}

# What machine_start waits for, each asked again until its deadline.
machine_booted() {
    MACHINE_STATE=$(machine_run systemctl is-system-running 2>/dev/null)
    [ "$MACHINE_STATE" = running ] || [ "$MACHINE_STATE" = degraded ] || { sleep 0.5; false; }
}
container_init_found() {
    MACHINE_INIT=$(ps --ppid "$MACHINE_PID" -o pid=,comm= | awk '$2 == "systemd" { print $1 }')
    [ -n "$MACHINE_INIT" ]
}
vm_answers() { kill -0 "$MACHINE_PID" 2>/dev/null && { machine_run true 2>/dev/null || { sleep 1; false; }; }; }

machine_start_container() {
    MACHINE_CGROUPS="/sys/fs/cgroup/systemd/${MACHINE_WORK##*/} /sys/fs/cgroup/unified/${MACHINE_WORK##*/}"
    if [ "$MACHINE_ARCH" != "$(dpkg --print-architecture)" ]; then
        # qemu-user cannot set up systemd's credentials ("Failed to set up credentials: Invalid
        # argument"): the units that ask for them (procps's once the package brings it) do
        # without, in this root only.
        for service in systemd-sysusers systemd-tmpfiles-setup systemd-tmpfiles-setup-dev \
            systemd-tmpfiles-clean systemd-sysctl systemd-firstboot procps; do
            mkdir -p "$MACHINE_ROOT/etc/systemd/system/$service.service.d"
            printf '[Service]\nLoadCredential=\nImportCredential=\n' \
                >"$MACHINE_ROOT/etc/systemd/system/$service.service.d/qemu-user.conf"
        done
    fi
    for cgroup in $MACHINE_CGROUPS; do mkdir -p "$cgroup"; done
    # systemd-nspawn keeps the cgroup it is started in (--keep-unit): one of this test's own. The
    # container gets the unified hierarchy alone, which Debian 13's systemd requires.
    sh -c 'for cgroup in $1; do echo $$ >"$cgroup/cgroup.procs"; done
        exec env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet --register=no --keep-unit -D "$2" -b' \
        boot "$MACHINE_CGROUPS" "$MACHINE_ROOT" >>"$MACHINE_WORK/console.log" 2>&1 </dev/null &
    MACHINE_PID=$!
    MACHINE_INIT=
    # The container's init is the child of systemd-nspawn that runs systemd (others come and go).
    wait_for 30 container_init_found ||
        { echo "the container did not start: $(tail -n 20 "$MACHINE_WORK/console.log")" >&2; return 1; }
}

machine_start_vm() {
    # qemu-system-arm holds the emulators of both ARM architectures.
    sh scripts/install-deps.sh e2fsprogs openssh-client iproute2 qemu-system-arm >&2
    if [ ! -e "$MACHINE_WORK/disk.img" ]; then
        # Reached over ssh with a key made for this machine; the network is qemu's own user-mode
        # one (the guest 10.0.2.15, its gateway and name server at 10.0.2.2 and 10.0.2.3).
        ssh-keygen -q -t ed25519 -N '' -f "$MACHINE_WORK/ssh-key"
        mkdir -p "$MACHINE_ROOT/root/.ssh"
        cp "$MACHINE_WORK/ssh-key.pub" "$MACHINE_ROOT/root/.ssh/authorized_keys"
        printf '[Match]\nType=ether\n\n[Network]\nAddress=10.0.2.15/24\nGateway=10.0.2.2\n' \
            >"$MACHINE_ROOT/etc/systemd/network/10-qemu.network"
        echo 'nameserver 10.0.2.3' >"$MACHINE_ROOT/etc/resolv.conf"
        systemctl --root="$MACHINE_ROOT" enable systemd-networkd.service >/dev/null 2>&1
        # Debian's kernel packages name their files by version alone: no blanks.
        # shellcheck disable=SC2012
        cp "$(ls "$MACHINE_ROOT"/boot/vmlinuz-* | tail -n 1)" "$MACHINE_WORK/kernel"
        # shellcheck disable=SC2012
        cp "$(ls "$MACHINE_ROOT"/boot/initrd.img-* | tail -n 1)" "$MACHINE_WORK/initrd"
        truncate -s 4G "$MACHINE_WORK/disk.img"
        mke2fs -q -F -t ext4 -d "$MACHINE_ROOT" "$MACHINE_WORK/disk.img"
    fi
    # A loopback port nothing listens on.
    MACHINE_PORT=$((20000 + $$ % 20000))
    while ss -Htln "sport = :$MACHINE_PORT" | grep -q .; do MACHINE_PORT=$((MACHINE_PORT + 1)); done
    case "$MACHINE_ARCH" in
    arm64) set -- qemu-system-aarch64 -M virt -cpu cortex-a57 -smp 2 ;;
    armhf) set -- qemu-system-arm -M virt -cpu cortex-a15 -smp 2 ;;
    *) echo "no virtual machine for $MACHINE_ARCH" >&2; return 2 ;;
    esac
    # -no-reboot: a reboot ends qemu, as it ends systemd-nspawn; the caller starts it again. The
    # network card without its boot ROM: the kernel is given, and the ROM's package (ipxe-qemu) is
    # only recommended.
    "$@" -m 1024 -nographic -no-reboot -kernel "$MACHINE_WORK/kernel" -initrd "$MACHINE_WORK/initrd" \
        -append 'root=/dev/vda rw console=ttyAMA0' \
        -drive "file=$MACHINE_WORK/disk.img,format=raw,if=none,id=disk" -device virtio-blk-pci,drive=disk \
        -netdev "user,id=net,hostfwd=tcp:127.0.0.1:$MACHINE_PORT-:22" -device virtio-net-pci,netdev=net,romfile= \
        -device virtio-rng-pci >>"$MACHINE_WORK/console.log" 2>&1 </dev/null &
    MACHINE_PID=$!
    wait_for "$vm_boot_seconds" vm_answers ||
        { echo "no ssh into the machine: $(tail -n 20 "$MACHINE_WORK/console.log")" >&2; return 1; }
}

machine_run() {
    if [ "$MACHINE_KIND" = container ]; then
        # The machine's environment, as ssh gives a virtual machine's commands, not this host's:
        # a TMPDIR of the host, say, names no directory there.
        nsenter -t "$MACHINE_INIT" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            HOME=/root "$@"
        return
    fi
    # ssh hands the machine's shell one command line: each argument quoted for it.
    command=
    for argument in "$@"; do
        command="$command '$(printf '%s' "$argument" | sed "s/'/'\\\\''/g")'"
    done
    # One connection per boot, kept open, carries every command.
    ssh -n -q -i "$MACHINE_WORK/ssh-key" -p "$MACHINE_PORT" -o BatchMode=yes -o ConnectTimeout=10 \
        -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
        -o ControlMaster=auto -o "ControlPath=$MACHINE_WORK/ssh-%p" -o ControlPersist=yes \
        root@127.0.0.1 "$command"
}

machine_ended() { ! kill -0 "$MACHINE_PID" 2>/dev/null; }
machine_wait_exit() {
    wait_for "$1" machine_ended || return 1
    wait "$MACHINE_PID" 2>/dev/null || :
    [ "$MACHINE_KIND" = vm ] && ssh -O exit -o "ControlPath=$MACHINE_WORK/ssh-$MACHINE_PORT" x >/dev/null 2>&1
    MACHINE_PID=
}

nothing_of_the_vm_left() { ! pgrep -f "$MACHINE_WORK/" >/dev/null; }
# Whatever of a container still runs, in any cgroup below its own; killed, and asked again.
# shellcheck disable=SC2086 # one word per cgroup
machine_procs() { find $MACHINE_CGROUPS -name cgroup.procs -exec cat {} + 2>/dev/null; }
container_emptied() { [ -z "$(machine_procs)" ] || { machine_procs | xargs -r kill -KILL 2>/dev/null; false; }; }
machine_cleanup() {
    if [ -n "$MACHINE_PID" ] && kill -0 "$MACHINE_PID" 2>/dev/null; then
        machine_run systemctl poweroff >/dev/null 2>&1
        machine_wait_exit 60 || { kill -KILL "$MACHINE_PID"; wait "$MACHINE_PID" 2>/dev/null; }
    fi
    if [ "$MACHINE_KIND" = vm ]; then
        ssh -O exit -o "ControlPath=$MACHINE_WORK/ssh-$MACHINE_PORT" x >/dev/null 2>&1
        # qemu and the ssh connection both name files of the machine's own.
        wait_for 10 nothing_of_the_vm_left ||
            { echo "left on the host: $(pgrep -af "$MACHINE_WORK/")" >&2; return 1; }
    fi
    [ -n "$MACHINE_CGROUPS" ] || return 0
    wait_for 10 container_emptied
    left=
    for cgroup in $MACHINE_CGROUPS; do
        [ -d "$cgroup" ] && find "$cgroup" -depth -type d -exec rmdir {} \; 2>/dev/null
        [ -d "$cgroup" ] && left="$left $cgroup"
    done
    [ -z "$left" ] || { echo "left on the host:$left" >&2; return 1; }
}
