#!/usr/bin/env bash
# The build scripts' cache when runs overlap or die: two runs of one key started together, a run
# killed mid-way and started again, a run of another key beside one in progress, and what that
# leaves of the older keys. mmdebstrap, apt-get, chroot, Qt's build and the package versions are
# stand-ins first on PATH; each case has a PELMORA_CACHE of its own. The cases mount (the arm64
# root's as mmdebstrap does, Qt's as it enters the root it is built in, here a stand-in), so
# they need root and run in a private mount namespace of their own: the host's mounts are never
# touched. Without root they are skipped (status 77).
#
# tests/scripts/cache-safety.sh [CLONE]: tests the scripts of CLONE (default: this clone).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# --- Within a case, in a process of its own ---

bound=30 # seconds: only keeps a case from hanging
source "$here/checks.sh"

# wait_for WHAT COMMAND...: until COMMAND succeeds; giving up is a failure of the case.
wait_for()
{
    local what=$1 tries=$((bound * 20))
    shift
    until "$@"; do
        tries=$((tries - 1))
        if [ $tries = 0 ]; then
            echo "  NOT OK: gave up waiting for $what"
            failures=$((failures + 1))
            return 1
        fi
        sleep 0.05
    done
}

builds() { [ -f "$STAND_IN_DIR/builds" ] && wc -l <"$STAND_IN_DIR/builds" || echo 0; }
built() { [ "$(builds)" -ge "$1" ]; }
# Field 1 of build N: the entry; field 2: a file that build has written.
build_field() { sed -n "$1p" "$STAND_IN_DIR/builds" | cut -d' ' -f"$2"; }

declare -A pids=() statuses=()
# start NAME [VARIABLE=VALUE...]: the script in a process group of its own (setsid does not
# fork here: a background job of a shell without job control leads no group).
start()
{
    local name=$1
    shift
    env "$@" setsid "$script" "${script_args[@]}" >"$dir/$name.out" 2>"$dir/$name.err" &
    pids[$name]=$!
}
running() { kill -0 "${pids[$1]}" 2>/dev/null; }
ended() { ! running "$1"; }
group_gone() { ! pgrep -g "${pids[$1]}" >/dev/null; }
finish() # NAME: its status in statuses[NAME]
{
    local name=$1 status=0
    wait_for "run $name to end" ended "$name" ||
        kill -9 -- "-${pids[$name]}" 2>/dev/null || true
    wait "${pids[$name]}" || status=$?
    statuses[$name]=$status
    if [ "$status" != 0 ]; then
        echo "  run $name ended $status; it printed:"
        sed 's/^/    /' "$dir/$name.err" | tail -n 8
    fi
}
printed() { [ "$(tail -n 1 "$dir/$1.out")" = "$2" ]; }
# Someone waiting for the lock beside ENTRY, as the kernel's table of locks shows.
waits_for_lock()
{
    local inode
    inode=$(stat -c %i "$1.lock" 2>/dev/null) || return 1
    grep -qE -- "-> FLOCK +ADVISORY +(READ|WRITE) +[0-9]+ [0-9a-f]+:[0-9a-f]+:$inode " /proc/locks
}
mounted_under() { findmnt -rn -o TARGET | grep -F "$(realpath -m "$1")"; }
nothing_mounted_under()
{
    local mounts
    mounts=$(mounted_under "$1") || return 0
    echo "  mounted: $mounts"
    return 1
}
# settled ENTRY NAME: run NAME waits for ENTRY's lock, or has built, or has ended.
settled() { waits_for_lock "$1" || built 2 || ended "$2"; }
complete() { [ -e "$1/$made_file" ]; }
none_left() { ! compgen -G "$1*" >/dev/null; }

case_together()
{
    start a
    start b
    wait_for "a build" built 1 || return 0
    local entry
    entry=$(build_field 1 1)
    # Let the second run get as far as it can before the first one finishes.
    wait_for "the second run to wait, build or end" settled "$entry" b
    rm "$STAND_IN_DIR/gate"
    finish a
    finish b
    check "the first run ends 0" [ "${statuses[a]}" = 0 ]
    check "the second run ends 0" [ "${statuses[b]}" = 0 ]
    check "exactly one build (made $(builds))" [ "$(builds)" = 1 ]
    check "the first run prints the entry" printed a "$entry"
    check "the second run prints the entry" printed b "$entry"
    check "the entry is complete" complete "$entry"
    if [ "$script_name" = build-qt-windows ]; then
        check "Qt was built in the root" grep -qx "$dir/root" "$STAND_IN_DIR/entered"
    fi
}

case_killed()
{
    if [ "$script_name" = build-arm64-root ]; then
        mkdir "$dir/shm"
        mount -t tmpfs -o size=1m shm "$dir/shm"
        echo kept >"$dir/shm/file"
        export STAND_IN_SHM="$dir/shm"
    fi
    start killed
    wait_for "a build" built 1 || return 0
    disown "${pids[killed]}" # its status is of no interest, nor the shell's notice of it
    kill -9 -- "-${pids[killed]}"
    wait_for "the killed run's processes to end" group_gone killed
    check "nothing of the killed run stays mounted" nothing_mounted_under "$PELMORA_CACHE"
    rm "$STAND_IN_DIR/gate"
    start again
    finish again
    check "the run started again ends 0" [ "${statuses[again]}" = 0 ]
    check "it made the entry anew (builds: $(builds))" [ "$(builds)" = 2 ]
    check "the entry is complete" complete "$(build_field 2 1)"
    check "nothing stays mounted after it" nothing_mounted_under "$PELMORA_CACHE"
    if [ "$script_name" = build-qt-windows ]; then
        check "nothing stays mounted in the root" nothing_mounted_under "$dir/root"
    fi
    if [ "$script_name" = build-arm64-root ]; then
        check "what stands for /dev/shm keeps its files" [ -f "$dir/shm/file" ]
    fi
}

case_other_key()
{
    start old STAND_IN_VERSION=1
    wait_for "a build" built 1 || return 0
    local old new in_progress
    old=$(build_field 1 1)
    in_progress=$(build_field 1 2)
    start new STAND_IN_VERSION=2
    wait_for "the new key's build or its end" settled "" new
    check "the run in progress keeps what it is making" [ -e "$in_progress" ]
    rm "$STAND_IN_DIR/gate"
    finish old
    finish new
    new=$(build_field 2 1)
    check "the run in progress ends 0" [ "${statuses[old]}" = 0 ]
    check "the run of the new key ends 0" [ "${statuses[new]}" = 0 ]
    check "the old key's entry is complete" complete "$old"
    check "the new key's entry is complete" complete "$new"

    # Now both are older keys: one held as a user of it holds it, one not.
    setsid flock -s "$old.lock" -c "touch '$dir/held' && exec sleep $bound" &
    pids[holder]=$!
    wait_for "the holder's lock" [ -e "$dir/held" ] || return 0
    start newer STAND_IN_VERSION=3
    finish newer
    kill -9 -- "-${pids[holder]}"
    { wait "${pids[holder]}"; } 2>/dev/null || true
    check "the run of a third key ends 0" [ "${statuses[newer]}" = 0 ]
    check "an older key's entry held by a run stays" complete "$old"
    check "an older key's entry that no run holds goes, all of it" none_left "$new"
}

run_case() # CASE SCRIPT CLONE
{
    local name=$1
    script_name=$2
    script="$3/scripts/$2"
    script_args=()
    dir=$(mktemp -d)
    case $script_name in
    build-qt-windows)
        made_file=lib/cmake/Qt6/qt.toolchain.cmake
        # Qt is built in a root, entered (by the chroot stand-in, which runs the build here) with
        # a copy of the scripts bound in, as the stand-in writes into the clone it finds there.
        mkdir -p "$dir/root/etc" "$dir/root/dev" "$dir/root/proc" "$dir/root/sys" \
            "$dir/clone/cmake"
        echo VERSION_CODENAME=trixie >"$dir/root/etc/os-release"
        cp -a "$3/scripts" "$dir/clone/"
        cp "$3/cmake/mingw-w64.cmake" "$dir/clone/cmake/"
        script="$dir/clone/scripts/$2"
        script_args=("$dir/root")
        export STAND_IN_CHROOT_RUN=1
        ;;
    build-arm64-root) made_file=usr/bin/qemu-aarch64-static ;;
    esac
    # TMPDIR too: a run killed mid-way leaves its temporary files.
    export PELMORA_CACHE="$dir/cache" STAND_IN_DIR="$dir/stand-in" PATH="$here/stand-ins:$PATH" \
        TMPDIR="$dir/tmp"
    mkdir -p "$STAND_IN_DIR" "$TMPDIR"
    touch "$STAND_IN_DIR/gate"
    # shellcheck disable=SC2064 # dir is fixed from here on
    trap "cleanup '$dir'" EXIT
    "case_${name//-/_}"
    return $((failures > 0))
}

cleanup()
{
    local pid target
    for pid in "${pids[@]}"; do
        kill -9 -- "-$pid" 2>/dev/null || true
    done
    rm -f "$STAND_IN_DIR/gate"
    wait 2>/dev/null || true
    # What a failing script left mounted, the innermost first; the namespace ends with the case.
    while IFS= read -r target; do
        umount -l "$target" || true
    done < <(mounted_under "$1" | sort -r)
    rm -rf --one-file-system "$1"
}

if [ "${1:-}" = --case ]; then
    shift
    run_case "$@"
    exit
fi

# --- The cases, each script in turn ---

clone=$(cd "${1:-$here/../..}" && pwd)
failed=() skipped=0
for script in build-qt-windows build-arm64-root; do
    for name in together killed other-key; do
        title="$script, $name"
        if [ "$(id -u)" != 0 ]; then
            echo "SKIP $title: needs root, to mount in a namespace of its own"
            skipped=1
            continue
        fi
        runner=(unshare --mount --propagation private --)
        echo "== $title"
        "${runner[@]}" "$0" --case "$name" "$script" "$clone" || failed+=("$title")
    done
done
if [ ${#failed[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${failed[@]}"
    exit 1
fi
[ $skipped = 0 ] || exit 77
