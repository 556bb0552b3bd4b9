# The cache outside the clone, which several runs share (two clones, a CI run beside a
# developer's). Each entry ENTRY has ENTRY.lock beside it, taken with flock: exclusive while the
# entry is made or removed, shared while it is used; and ENTRY.complete, written last, so that
# an entry cut short is made again.
#
# Whose it is. Root runs what an entry holds (a Debian root is entered as uid 0), so a folder or
# an entry that anyone but root and the user the run is for could have written is refused, and
# so is a lock or a stamp that is a symbolic link. The folders made on the way to the cache in a
# user's home, and the cache folder, are that user's (a run through sudo -E makes them), so that
# the user's other programs and later runs can write there; the entries made as root stay root's
# (a user who could change a root would run what they like as uid 0 in it), with their locks and
# stamps readable by all. scripts/clean-cache removes them all, through sudo when needed.
# shellcheck shell=bash
source "$(dirname "${BASH_SOURCE[0]}")/lifetime.sh"

# cache_folder_path: the cache folder, PELMORA_CACHE or the user's ~/.cache/pelmora, as
# build-root and build-qt-windows name it (in their own text, which is part of their keys).
cache_folder_path() { echo "${PELMORA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pelmora}"; }

# The user the run is for, and their group: who ran it through sudo, or whoever runs it.
cache_uid()
{
    if [ "$(id -u)" = 0 ] && [ -n "${SUDO_UID:-}" ]; then echo "$SUDO_UID"; else id -u; fi
}
cache_gid()
{
    if [ "$(id -u)" = 0 ] && [ -n "${SUDO_GID:-}" ]; then echo "$SUDO_GID"; else id -g; fi
}

# cache_trusted PATH: PATH (not followed) is root's or the run's user's; says whose it is when not.
cache_trusted()
{
    local uid
    uid=$(stat -c %u -- "$1") || return 1
    [ "$uid" = 0 ] || [ "$uid" = "$(cache_uid)" ] && return 0
    echo "refusing $1: it is uid $uid's, neither root's nor the run's user's ($(cache_uid))" >&2
    return 1
}

# cache_check_folder FOLDER: refuses a cache that someone but root and the user could change:
# FOLDER or a folder above it owned by another, or writable by others (or by a group but
# root's and the user's own) without the sticky bit.
cache_check_folder()
{
    local path mode gid
    path=$(realpath -e -- "$1") || return 1
    while :; do
        cache_trusted "$path" || { echo "refusing the cache $1" >&2; return 1; }
        read -r mode gid < <(stat -c '%a %g' -- "$path")
        mode=$((8#$mode))
        if ((!(mode & 8#1000) && ((mode & 8#002) ||
            ((mode & 8#020) && gid != 0 && gid != $(cache_gid))))); then
            echo "refusing the cache $1: $path is writable by others than root and" \
                "the run's user" >&2
            return 1
        fi
        [ "$path" != / ] || return 0
        path=$(dirname "$path")
    done
}

# cache_check_entry ENTRY: refuses ENTRY, its stamp or its lock when one is a symbolic link or
# is neither root's nor the run's user's.
cache_check_entry()
{
    local path
    for path in "$1" "$1.complete" "$1.lock" "$1.work"; do
        if [ -L "$path" ]; then
            echo "refusing $path: a symbolic link" >&2
            return 1
        fi
        [ ! -e "$path" ] || cache_trusted "$path" || return 1
    done
}

# cache_complete ENTRY: ENTRY has its stamp, and may be used.
cache_complete()
{
    cache_check_entry "$1" || return 2
    [ -f "$1.complete" ]
}

# cache_make_folder FOLDER: makes the cache folder and checks it (cache_check_folder). Run as
# root through sudo for a user whose home HOME is (SUDO_UID owns it: neither alone, as either
# may say anything), the folders from the home down to FOLDER become the user's, also ones an
# older run left root's: the user could put others in their place anyway.
cache_make_folder()
{
    local folder=$1 home path
    mkdir -p -- "$folder" || return 1
    if [ "$(id -u)" = 0 ] && [ -n "${SUDO_UID:-}" ] && [ -n "${SUDO_GID:-}" ] &&
        [ "$SUDO_UID" != 0 ] && home=$(realpath -e -- "${HOME:-/nonexistent}" 2>/dev/null) &&
        [ "$home" != / ] && [ "$(stat -c %u -- "$home")" = "$SUDO_UID" ]; then
        path=$(realpath -e -- "$folder")
        while [ "${path#"$home"/}" != "$path" ]; do
            if [ -d "$path" ] && [ ! -L "$path" ] && [ "$(stat -c %u -- "$path")" = 0 ]; then
                chown -h "$SUDO_UID:$SUDO_GID" "$path" || return 1
            fi
            path=$(dirname "$path")
        done
    fi
    cache_check_folder "$folder"
}

# cache_lock ENTRY FLOCK-OPTION...: takes ENTRY.lock on a new descriptor, left in cache_fd.
# A lock file that a prune removed while this waited belongs to no entry any more: then the one
# now in its place is taken. Fails with 1 when flock does (-n and held), 2 when the lock cannot
# be opened or is refused. One that is there is opened to read, which flock needs no more
# than, so that a user takes root's; one made here is readable by all. Bash follows a link when
# it opens a file: what was opened is checked afterwards too.
cache_lock()
{
    local lock=$1.lock mask uid
    shift
    while :; do
        if [ -L "$lock" ] || { [ -e "$lock" ] && [ ! -f "$lock" ]; }; then
            echo "refusing $lock: not a plain file" >&2
            return 2
        fi
        if [ -e "$lock" ]; then
            exec {cache_fd}<"$lock" || return 2
        else
            mask=$(umask)
            umask 022
            exec {cache_fd}>>"$lock" || { umask "$mask"; return 2; }
            umask "$mask"
        fi
        uid=$(stat -L -c %u "/proc/self/fd/$cache_fd")
        if [ -L "$lock" ] || { [ "$uid" != 0 ] && [ "$uid" != "$(cache_uid)" ]; }; then
            echo "refusing $lock: a symbolic link, or uid $uid's, neither root's nor the" \
                "run's user's" >&2
            exec {cache_fd}>&-
            return 2
        fi
        if ! flock "$@" "$cache_fd"; then
            exec {cache_fd}>&-
            return 1
        fi
        [ "/proc/self/fd/$cache_fd" -ef "$lock" ] && return 0
        exec {cache_fd}>&-
    done
}

# cache_remove PATH...: removes each, refusing when anything is mounted at or under it (one
# that a killed run left): rm would empty what is mounted there, the host's /dev/shm say.
cache_remove()
{
    local path target
    for path; do
        if target=$(mount_under "$path"); then
            echo "not removing $path: $target is mounted there; unmount it first" >&2
            return 1
        fi
        rm -rf --one-file-system -- "$path" || return 1
    done
}

# cache_make ENTRY WHAT COMMAND...: runs COMMAND to make ENTRY unless it is complete, under the
# exclusive lock from the check of the stamp to its writing, so that a second run waits for the
# first and takes its result. Call both as plain commands: COMMAND keeps the caller's errexit.
# COMMAND runs as a child of this shell (run_owned), so that a signal that ends the run ends it
# too, and the lock with it.
cache_make()
{
    local entry=$1 what=$2 fd status=0 mask
    shift 2
    cache_make_folder "$(dirname "$entry")" || return 1
    cache_check_entry "$entry" || return 1
    # Most runs find it made; a shared lock lets them, and the entry's users, through together.
    cache_lock "$entry" -s -n || status=$?
    [ $status != 2 ] || return 1
    if [ $status = 1 ]; then
        echo "waiting for another run making $what in $entry" >&2
        cache_lock "$entry" -s || return 1
    fi
    status=0
    cache_complete "$entry" || status=$?
    exec {cache_fd}>&-
    if [ $status = 0 ]; then
        echo "$what from the cache: $entry" >&2
        return 0
    fi
    [ $status = 1 ] || return 1
    cache_lock "$entry" -x || return 1
    fd=$cache_fd
    status=0
    cache_complete "$entry" || status=$?
    if [ $status = 0 ]; then
        echo "$what from the cache, made by another run: $entry" >&2
    elif [ $status = 1 ]; then
        cache_remove "$entry" "$entry.work" "$entry.complete"
        # Not in a list: bash would turn errexit off in all that COMMAND runs, and a failed
        # step would be stamped complete. A failure ends the caller here, the lock with it.
        run_owned "$@"
        mask=$(umask)
        umask 022
        echo "${entry##*/}" >"$entry.complete"
        umask "$mask"
    fi
    exec {fd}>&-
    [ $status != 2 ]
}

# cache_prune KEEP PREFIX: removes every entry whose name starts with PREFIX but KEEP, when no
# run holds its lock; one in use stays, and so does one with something mounted under it.
cache_prune()
{
    local keep=$1 prefix=$2 path old suffix
    local -A olds=()
    for path in "$prefix"*; do
        [ -e "$path" ] || continue
        old=$path
        for suffix in .lock .complete .work; do
            old=${old%"$suffix"}
        done
        [ "$old" = "$keep" ] || olds[$old]=1
    done
    for old in "${!olds[@]}"; do
        if ! cache_check_entry "$old" || ! cache_lock "$old" -x -n; then
            echo "kept $old: in use, or not this run's to remove" >&2
            continue
        fi
        # The stamp first, so that what is left of a removal cut short is no entry.
        if cache_remove "$old.complete" "$old" "$old.work"; then
            rm -f "$old.lock"
        else
            echo "kept $old" >&2
        fi
        exec {cache_fd}>&-
    done
}

# cache_hold ENTRY: a shared lock on ENTRY for the rest of this process and its children, so
# that a prune leaves it in place; fails when ENTRY is not complete.
cache_hold()
{
    cache_check_folder "$(dirname "$1")" || return 1
    cache_lock "$1" -s || return 1
    cache_complete "$1" && return 0
    exec {cache_fd}>&-
    return 1
}

# cache_use SCRIPT [ARGUMENTS...]: runs SCRIPT, which makes an entry and prints it last, and
# holds what it printed (cache_hold), left in cache_entry. A prune of another key's run may take
# the entry between the two: then it is made again.
cache_use()
{
    local attempt
    for attempt in 1 2 3; do
        cache_entry=$("$@" | tail -n 1) || return 1
        cache_hold "$cache_entry" && return 0
        echo "$cache_entry was removed before this run could hold it (attempt $attempt)" >&2
    done
    return 1
}
