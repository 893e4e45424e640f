# Sourced by scripts/ci/arm.sh, which runs the test suite for another Debian architecture under
# emulation (the packages for it are cross-built the standard way, by scripts/ci/sbuild.sh).
# cross_prepare ARCH (arm64 or armhf) installs Debian's cross compiler and sets:
#   CROSS_TRIPLET  the GNU triplet, such as aarch64-linux-gnu
#   CROSS_SYSROOT  a directory holding the target's Qt 5 core (with its CMake files), GoogleTest,
#                  libsystemd (the collector's table reads journals with it), Boost's headers
#                  (its intervals) and every library
#                  they need at run time, unpacked from Debian's packages
#                  of the target architecture; made once, reused while complete
#   CROSS_CMAKE_ARGS  the arguments that point CMake at both
# Installing qtbase5-dev for a foreign architecture would pull a graphics stack and upgrade this
# machine's own packages; unpacking is enough to build the tests and to run them under emulation,
# where qemu-user finds the target's libraries through QEMU_LD_PREFIX.
# shellcheck disable=SC2034 # the variables set here are read by the script that sources this file

cross_prepare() {
    case "$1" in
    arm64) CROSS_TRIPLET=aarch64-linux-gnu ;;
    armhf) CROSS_TRIPLET=arm-linux-gnueabihf ;;
    *) echo "unsupported architecture: $1 (use amd64, arm64 or armhf)" >&2; return 2 ;;
    esac
    sh scripts/install-deps.sh "g++-$CROSS_TRIPLET" "binutils-$CROSS_TRIPLET" qtbase5-dev dpkg-dev >&2
    CROSS_SYSROOT=$PWD/build-sysroot-$1
    CROSS_CMAKE_ARGS="-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchains/$CROSS_TRIPLET.cmake -DWATCHDOG_SYSROOT=$CROSS_SYSROOT"
    # What the sysroot holds, in its marker: one made for less is made again.
    holds="Qt 5 core, GoogleTest, libsystemd, Boost"
    [ "$(cat "$CROSS_SYSROOT/.complete" 2>/dev/null)" = "$holds" ] && return 0

    sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    if ! dpkg --print-foreign-architectures | grep -qx "$1"; then
        $sudo dpkg --add-architecture "$1"
        $sudo apt-get update >&2
    fi
    rm -rf "$CROSS_SYSROOT" "$CROSS_SYSROOT.debs"
    mkdir -p "$CROSS_SYSROOT.debs"
    # Qt 5 core's run-time closure for the target, as apt would install it, and the files to build
    # with it (headers, CMake files, mkspecs), without the graphics stack they depend on.
    closure=$(apt-get -s install --no-install-recommends "libqt5core5a:$1" "libsystemd0:$1" |
        sed -n "s/^Inst \([^ ]*:$1\) .*/\1/p")
    [ -n "$closure" ] || { echo "cannot resolve libqt5core5a:$1" >&2; return 1; }
    # Boost's headers: the release's versioned package that libboost-dev stands for.
    boost=$(apt-cache depends "libboost-dev:$1" | sed -n 's/^ *Depends: \(libboost[0-9.]*-dev\).*/\1/p' | head -n 1)
    [ -n "$boost" ] || { echo "cannot resolve libboost-dev:$1" >&2; return 1; }
    # shellcheck disable=SC2086 # one word per package
    (cd "$CROSS_SYSROOT.debs" && apt-get download $closure "qtbase5-dev:$1" "qt5-qmake:$1" "libgtest-dev:$1" "libsystemd-dev:$1" \
        "$boost:$1" >&2)
    for deb in "$CROSS_SYSROOT.debs"/*.deb; do
        dpkg-deb -x "$deb" "$CROSS_SYSROOT"
    done
    rm -rf "$CROSS_SYSROOT.debs"
    # Absolute links inside the sysroot point into it; Qt's CMake files ask for its tools (moc
    # and friends), which are the build machine's own.
    find "$CROSS_SYSROOT" -type l -lname '/*' | while read -r link; do
        ln -sfn "$CROSS_SYSROOT$(readlink "$link")" "$link"
    done
    for tool in /usr/lib/qt5/bin/* "/usr/lib/$(dpkg-architecture -q DEB_BUILD_MULTIARCH)"/qt5/bin/*; do
        dir=$CROSS_SYSROOT$(dirname "$tool" | sed "s#/$(dpkg-architecture -q DEB_BUILD_MULTIARCH)/#/$CROSS_TRIPLET/#")
        mkdir -p "$dir"
        ln -sfn "$tool" "$dir/"
    done
    echo "$holds" >"$CROSS_SYSROOT/.complete"
}

# cross_register_emulator ARCH: qemu-user for ARCH through binfmt_misc, so that the kernel runs the
# target's programs wherever they are started (by the tests, the shell, the watchdog). Nothing
# else registers it on these machines; registering again is harmless.
cross_register_emulator() {
    case "$1" in arm64) name=qemu-aarch64 ;; armhf) name=qemu-arm ;; *) return 2 ;; esac
    sh scripts/install-deps.sh qemu-user-static >&2
    [ -e /proc/sys/fs/binfmt_misc/register ] ||
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    # Another process may register it at the same moment: then the kernel refuses the second.
    [ -e "/proc/sys/fs/binfmt_misc/$name" ] ||
        grep -v '^#' "/usr/lib/binfmt.d/$name.conf" >/proc/sys/fs/binfmt_misc/register 2>/dev/null ||
        [ -e "/proc/sys/fs/binfmt_misc/$name" ]
}
