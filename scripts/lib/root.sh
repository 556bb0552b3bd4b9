# Entering a Debian root of scripts/build-root: as root, in namespaces of its own, so that
# nothing is mounted, installed or registered on the host. The network namespace matters too: X
# and Wayland listen on abstract sockets, which would otherwise be shared with the host's
# servers while the root's lock files (by which Xvfb picks a free display) are not.
# shellcheck shell=bash

# root_privileges ARGS...: runs this script again through sudo with ARGS when not root, and as
# root again in a PID namespace of its own (run_contained), so that nothing it starts outlives
# it; under sudo, gives what the run made in the clone back to the user who ran it when the
# script ends, also when it fails (clone_give_back).
root_privileges()
{
    [ "$(id -u)" = 0 ] || exec sudo -E "$0" "$@"
    run_contained "$@"
    if [ -n "${SUDO_UID:-}" ] && [ -n "${SUDO_GID:-}" ]; then
        trap clone_give_back EXIT
        # A signal's default action ends the shell without its EXIT trap; these end it through
        # the trap, once the command in the foreground has ended on the same signal.
        trap 'exit 129' HUP
        trap 'exit 130' INT
        trap 'exit 143' TERM
    fi
}

# clone_give_back: when the clone is SUDO_UID's, everything of root's in it becomes the user's
# (build/ and its folders, and whatever else a run as root wrote there, an older run's too), so
# that the user can build there and remove it. Not a cache or a root inside the clone: root runs
# what those hold, and a root's device files are no user's. Only folders, links and files of one
# link: a hard link to a file elsewhere would give that file away.
clone_give_back()
{
    local skip=() path tries=$((${PELMORA_STOP_WAIT:-10} * 5))
    # The run's stop signals every process it finds until the run has ended: this one's too.
    trap '' HUP INT TERM
    # A signal reaches all of the run at once, and what is still ending may yet write into the
    # clone (a SIGHUP ends unshare before what it started): wait for the rest of the run's PID
    # namespace, up to half the stop's bound.
    while [ $tries -gt 0 ] && run_others; do
        tries=$((tries - 1))
        sleep 0.1
    done
    [ "$(stat -c %u -- "$PELMORA_ROOT")" = "$SUDO_UID" ] || return 0
    for path in "$(cache_folder_path)" "${PELMORA_ARM64_ROOT:-}"; do
        [ -n "$path" ] || continue
        path=$(realpath -e -- "$path" 2>/dev/null) || continue
        skip+=(-path "$path" -prune -o)
    done
    find "$PELMORA_ROOT" -xdev "${skip[@]}" -uid 0 \( -type d -o -type l -o -type f -links 1 \) \
        -exec chown -h "$SUDO_UID:$SUDO_GID" {} + 2>/dev/null || true
}

# run_others: true while a process of this PID namespace lives besides its first and this shell
# (lifetime.sh's run_start; what it starts itself comes after the list is taken).
run_others()
{
    local entry pid
    for entry in /proc/[0-9]*; do
        pid=${entry#/proc/}
        { [ "$pid" = 1 ] || [ "$pid" = $$ ] || [ "$pid" = "$BASHPID" ]; } && continue
        run_start "$pid" && return 0
    done
    return 1
}

# The root made a mount point of its own (a test that makes a private mount namespace of its
# own, unshare --propagation, needs its / to be one), the kernel's file systems bound in, the
# clone at /pelmora, the BINDS folders after it at their own paths, a clean environment with
# the job counts, then the command in /pelmora.
# shellcheck disable=SC2016 # expanded by the shell in the namespace
root_inside='root=$1 clone=$2 build_jobs=$3 test_jobs=$4 binds=$5 && shift 5 &&
    mount --bind "$root" "$root" &&
    mount --rbind /dev "$root/dev" && mount -t proc proc "$root/proc" &&
    mount --rbind /sys "$root/sys" && mount --bind "$clone" "$root/pelmora" &&
    while [ "$binds" -gt 0 ]; do
        mode=${1%%:*} path=${1#*:} binds=$((binds - 1)) && shift &&
        mkdir -p "$root$path" && mount --bind "$path" "$root$path" &&
        { [ "$mode" != ro ] || mount -o remount,bind,ro "$root$path"; } || exit 1
    done &&
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 TERM="${TERM:-dumb}" PELMORA_JOBS="$build_jobs" \
        CMAKE_BUILD_PARALLEL_LEVEL="$build_jobs" CTEST_PARALLEL_LEVEL="$test_jobs" /bin/sh -c "cd /pelmora && exec \"\$@\"" sh "$@"'

# Folders of the host that root_run binds into the root at the same path, each as rw:PATH or
# ro:PATH (read-only there), so that what names them (a Qt's prefix) holds inside as outside.
root_binds=()

# root_run ROOT TEST_JOBS COMMAND...: COMMAND in ROOT, in the clone, with PELMORA_JOBS build
# jobs and TEST_JOBS tests at once, root_binds bound in; in a private mount and network
# namespace, which take every mount with them when it ends: the host never sees them.
root_run()
{
    local root=$1 test_jobs=$2 binds=() bind path
    shift 2
    for bind in "${root_binds[@]}"; do
        path=$(realpath -e -- "${bind#*:}") || return 1
        binds+=("${bind%%:*}:$path")
    done
    mkdir -p "$root/pelmora"
    unshare --mount --propagation private --net -- /bin/sh -c "$root_inside" sh "$root" \
        "$PELMORA_ROOT" "$PELMORA_JOBS" "$test_jobs" ${#binds[@]} "${binds[@]}" "$@"
}
