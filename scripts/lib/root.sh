# Entering a Debian root of scripts/build-root: as root, in namespaces of its own, so that
# nothing is mounted, installed or registered on the host. The network namespace matters too: X
# and Wayland listen on abstract sockets, which would otherwise be shared with the host's
# servers while the root's lock files (by which Xvfb picks a free display) are not.
# shellcheck shell=bash

# root_privileges FOLDER ARGS...: runs this script again through sudo with ARGS when not root;
# under sudo, gives FOLDER (what the run writes into the clone) back to the user who ran it
# when the script ends, also when it fails.
root_privileges()
{
    local folder=$1
    shift
    [ "$(id -u)" = 0 ] || exec sudo -E "$0" "$@"
    if [ -n "${SUDO_UID:-}" ] && [ -n "${SUDO_GID:-}" ]; then
        # shellcheck disable=SC2064 # the folder is fixed now, the ids too
        trap "chown -R -h '$SUDO_UID:$SUDO_GID' $(printf %q "$folder") 2>/dev/null || true" EXIT
    fi
}

# The root made a mount point of its own (a test that makes a private mount namespace of its
# own, unshare --propagation, needs its / to be one), the kernel's file systems bound in, the
# clone at /pelmora, a clean environment with the job counts, then the command in /pelmora.
# shellcheck disable=SC2016 # expanded by the shell in the namespace
root_inside='root=$1 clone=$2 build_jobs=$3 test_jobs=$4 && shift 4 &&
    mount --bind "$root" "$root" &&
    mount --rbind /dev "$root/dev" && mount -t proc proc "$root/proc" &&
    mount --rbind /sys "$root/sys" && mount --bind "$clone" "$root/pelmora" &&
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 TERM="${TERM:-dumb}" CMAKE_BUILD_PARALLEL_LEVEL="$build_jobs" \
        CTEST_PARALLEL_LEVEL="$test_jobs" /bin/sh -c "cd /pelmora && exec \"\$@\"" sh "$@"'

# root_run ROOT TEST_JOBS COMMAND...: COMMAND in ROOT, in the clone, with PELMORA_JOBS build
# jobs and TEST_JOBS tests at once; in a private mount and network namespace, which take every
# mount with them when it ends.
root_run()
{
    local root=$1 test_jobs=$2
    shift 2
    mkdir -p "$root/pelmora"
    unshare --mount --propagation private --net -- /bin/sh -c "$root_inside" sh "$root" \
        "$PELMORA_ROOT" "$PELMORA_JOBS" "$test_jobs" "$@"
}
