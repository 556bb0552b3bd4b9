# Shared by the scripts: where things are, and installing what is missing from Debian.
# shellcheck shell=bash

PELMORA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The build folders and the jobs to run, for the scripts that source this (PELMORA_JOBS, when
# set, bounds them on a machine shared with other work).
# shellcheck disable=SC2034
PELMORA_BUILD="$PELMORA_ROOT/build"
# shellcheck disable=SC2034
PELMORA_JOBS=${PELMORA_JOBS:-$(nproc 2>/dev/null || echo 2)}

# What building and running the program needs (dpkg-dev for dpkg-buildflags; libsystemd-dev and
# pkgconf for sd-bus, RealtimeKit's client; file, which cpack asks which files of the .deb are
# binaries).
PELMORA_RUN_PACKAGES=(cmake ninja-build g++ qt6-base-dev qt6-base-dev-tools libgl-dev dpkg-dev
    libsystemd-dev pkgconf fonts-liberation file)
# The X session that the end-to-end tests of every build share, and the image tools of the
# resource checks.
PELMORA_SESSION_PACKAGES=(xvfb xauth openbox xdotool wmctrl x11-utils xclip imagemagick icoutils
    fonts-liberation)
# What the Windows build needs: the host Qt's tools, Qt's source (dpkg-source unpacks it),
# mingw-w64, wine, that session, zip, which makes the ZIP (cmake/PelmoraZipArchive.cmake), and
# diffoscope for a ZIP that is not made the same twice.
PELMORA_WINDOWS_PACKAGES=(cmake ninja-build qt6-base-dev qt6-base-dev-tools dpkg-dev xz-utils
    perl g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 zip diffoscope-minimal
    "${PELMORA_SESSION_PACKAGES[@]}")
# What the tests of a Linux build drive and check the real program with, whatever it was built
# for: the session, the loads, the traces, Debian's package checks (lintian, appstreamcli, man,
# hardening-check), the Wayland session (sway, its tools, jq for its tree), and RealtimeKit with
# the bus and polkit it needs, started by its test on a bus of its own; a VNC client for the
# program on Qt's VNC plugin or behind x11vnc (socat standing in for the SSH tunnel), with ip to
# bring up the loopback of that test's own namespace; and mingw's windres (with its
# preprocessor) for the check of the Windows resource script.
PELMORA_CHECK_PACKAGES=("${PELMORA_SESSION_PACKAGES[@]}" stress-ng libcap2-bin procps mount
    desktop-file-utils lintian appstream man-db devscripts strace python3
    sway grim wtype wl-clipboard jq rtkit polkitd dbus-daemon dbus-bin vncsnapshot iproute2
    x11vnc socat binutils-mingw-w64-x86-64 gcc-mingw-w64-x86-64-posix)
# What the whole test suite needs besides: Qt 5, the style checks, Qt's Wayland plugin for each
# Qt, and glibc's symbols, without which ThreadSanitizer cannot match the suppression of tzset's
# race (tests/tsan.supp).
PELMORA_TEST_PACKAGES=("${PELMORA_RUN_PACKAGES[@]}" "${PELMORA_WINDOWS_PACKAGES[@]}"
    "${PELMORA_CHECK_PACKAGES[@]}" qtbase5-dev qtbase5-dev-tools clang-format shellcheck
    qt6-wayland qtwayland5 diffoscope-minimal libc6-dbg)
# What the arm64 root holds (scripts/build-arm64-root): the cross compiler, Qt 6 and libsystemd
# for arm64 (their .pc files read by the host's pkgconf, cmake/aarch64-linux-gnu.cmake) with the
# host's moc, rcc and uic, qemu-user to run what is built, and the same checks, all native but
# the program's own libraries and Qt's plugins, and git, which names a snapshot's packages after the clone's last commit.
# shellcheck disable=SC2034 # build-arm64-root's
PELMORA_ARM64_ROOT_PACKAGES=(cmake ninja-build g++-aarch64-linux-gnu qt6-base-dev:arm64
    qt6-base-dev-tools libgl-dev:arm64 libsystemd-dev:arm64 pkgconf qt6-qpa-plugins:arm64
    qt6-wayland:arm64 qemu-user-static dpkg-dev "${PELMORA_CHECK_PACKAGES[@]}" git)
# What the root of another Debian release holds (scripts/build-root build): the release's own
# compiler and Qt 6 with its xcb and Wayland plugins, the same checks, and git, as above.
# shellcheck disable=SC2034 # build-root's
PELMORA_RELEASE_ROOT_PACKAGES=("${PELMORA_RUN_PACKAGES[@]}" qt6-qpa-plugins qt6-wayland
    "${PELMORA_CHECK_PACKAGES[@]}" git)
# What the root that the Windows build runs in holds (scripts/build-root windows): the same as
# the host's Windows build, the release's mingw-w64 and Qt's tools of that release among them,
# with git, which names a snapshot's packages after the clone's last commit, and what the
# scripts run there (procps, util-linux's flock, findmnt and unshare).
# shellcheck disable=SC2034 # build-root's
PELMORA_WINDOWS_ROOT_PACKAGES=("${PELMORA_WINDOWS_PACKAGES[@]}" git procps util-linux mount)
# What the root that a .deb is installed into holds besides (scripts/build-root base): only the
# X session that the check of the installed program drives it in, and the AppStream tool that a
# software centre finds it with; the package brings the rest.
# shellcheck disable=SC2034 # build-root's
PELMORA_INSTALL_ROOT_PACKAGES=(xvfb xauth openbox xdotool wmctrl x11-utils xclip procps appstream)
# What the benchmarks need besides (sysstat for pidstat, which samples the program; linux-perf,
# which traces its wake-ups).
# shellcheck disable=SC2034 # bench/run's
PELMORA_BENCH_PACKAGES=("${PELMORA_TEST_PACKAGES[@]}" rt-tests gnuplot-nox python3 sysstat
    linux-perf)

# release_apt_entries DIR: this machine's own binary apt entries of its release, as apt reads
# them: the one-line ones in DIR/sources.list, each deb822 file's stanzas of the release in
# DIR/ under that file's name. Prints the release's codename.
release_apt_entries()
{
    local dir=$1 codename f
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || { echo "no release codename in /etc/os-release" >&2; return 1; }
    mkdir -p "$dir"
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        grep -E "^deb\s.*\s$codename(\s|-)" "$f" || true
    done >"$dir/sources.list"
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        # deb822 stanzas are separated by blank lines.
        awk -v codename="$codename" '
            BEGIN { RS = ""; ORS = "\n\n" }
            $0 ~ "Types:[^\n]*deb([ \t\n]|$)" && $0 ~ ("Suites:[^\n]*" codename) { print }
        ' "$f" >"$dir/${f##*/}"
        [ -s "$dir/${f##*/}" ] || rm -f "$dir/${f##*/}"
    done
    echo "$codename"
}

# How long the package step waits for another apt (an unattended upgrade, a second run) to
# release its locks before it gives up, in seconds.
PELMORA_APT_LOCK_WAIT=${PELMORA_APT_LOCK_WAIT:-600}

# apt_update [SUDO...]: apt-get update, waited for while another apt holds the lists' lock:
# apt 2.6's DPkg::Lock::Timeout covers dpkg's locks, not that one. apt takes it with fcntl,
# which flock(1) does not see, so it is waited for by trying again.
apt_update()
{
    local deadline=$((SECONDS + PELMORA_APT_LOCK_WAIT)) log status told=0
    log=$(mktemp) || return 1
    while :; do
        status=0
        "$@" apt-get update -q 2>"$log" || status=$?
        if [ $status = 0 ] || ! grep -q 'Could not get lock /var/lib/apt/lists/lock' "$log" ||
            [ $SECONDS -ge $deadline ]; then
            cat "$log" >&2
            rm -f "$log"
            return $status
        fi
        if [ $told = 0 ]; then
            echo "waiting up to ${PELMORA_APT_LOCK_WAIT} s for another apt to release" \
                "/var/lib/apt/lists/lock: $(sed -n 's/.*It is held by //p' "$log")" >&2
            told=1
        fi
        sleep 2
    done
}

# Installs the packages that are not installed yet; does nothing when all are present.
ensure_packages()
{
    local missing=() pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null | grep -qx installed; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    apt_update "${sudo[@]}" || return
    # apt says what it waits for ("Waiting for cache lock: ...").
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        -o "DPkg::Lock::Timeout=$PELMORA_APT_LOCK_WAIT" "${missing[@]}"
}
