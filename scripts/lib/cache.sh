# The cache outside the clone, which several runs share (two clones, a CI run beside a
# developer's). Each entry ENTRY has ENTRY.lock beside it, taken with flock: exclusive while the
# entry is made or removed, shared while it is used; and ENTRY.complete, written last, so that
# an entry cut short is made again.
# shellcheck shell=bash

# cache_lock ENTRY FLOCK-OPTION...: takes ENTRY.lock on a new descriptor, left in cache_fd.
# A lock file that a prune removed while this waited belongs to no entry any more: then the one
# now in its place is taken.
cache_lock()
{
    local lock=$1.lock
    shift
    while :; do
        exec {cache_fd}>>"$lock" || return 1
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
    local path real target
    for path; do
        real=$(realpath -m -- "$path")
        while IFS= read -r target; do
            target=$(printf '%b' "$target") # findmnt escapes blanks as \x20
            case $target in
            "$real" | "$real"/*)
                echo "not removing $path: $target is mounted there; unmount it first" >&2
                return 1
                ;;
            esac
        done < <(findmnt -rn -o TARGET)
        rm -rf --one-file-system -- "$path" || return 1
    done
}

# cache_make ENTRY WHAT COMMAND...: runs COMMAND to make ENTRY unless it is complete, under the
# exclusive lock from the check of the stamp to its writing, so that a second run waits for the
# first and takes its result. Call both as plain commands: COMMAND keeps the caller's errexit.
cache_make()
{
    local entry=$1 what=$2 fd
    shift 2
    mkdir -p "$(dirname "$entry")"
    # Most runs find it made; a shared lock lets them, and the entry's users, through together.
    if ! cache_lock "$entry" -s -n; then
        echo "waiting for another run making $what in $entry" >&2
        cache_lock "$entry" -s || return 1
    fi
    if [ -f "$entry.complete" ]; then
        exec {cache_fd}>&-
        echo "$what from the cache: $entry" >&2
        return 0
    fi
    exec {cache_fd}>&-
    cache_lock "$entry" -x
    fd=$cache_fd
    if [ -f "$entry.complete" ]; then
        echo "$what from the cache, made by another run: $entry" >&2
    else
        cache_remove "$entry" "$entry.work"
        "$@"
        echo "${entry##*/}" >"$entry.complete"
    fi
    exec {fd}>&-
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
        if ! cache_lock "$old" -x -n; then
            echo "kept $old: in use" >&2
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
    cache_lock "$1" -s || return 1
    [ -f "$1.complete" ] && return 0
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
