# How long what a run starts lives: no longer than the run, whatever signal ends it. A
# SIGTERM, SIGINT or SIGHUP to a script goes on to everything it started (a SIGHUP as a
# SIGTERM), which gets a few seconds to end before it is killed, and the script then ends for
# that signal (128 + its number); as root a run is besides a PID namespace of its own, whose end the kernel makes the
# end of everything in it: what left the process group (sway, a load, wine's server and
# services), and what a SIGKILL to the group leaves behind.
# shellcheck shell=bash

# Seconds what a run started gets to end once the run is told to stop, before it is killed.
PELMORA_STOP_WAIT=${PELMORA_STOP_WAIT:-10}

# run_tree PID: PID and every process below it, as "PID START" lines (START: its start time,
# so that a number the kernel gave to another process since is not taken for it).
run_tree()
{
    ps -e -o pid=,ppid= | awk -v top="$1" '
        { parent[$1] = $2 }
        END {
            found[top] = 1
            do {
                more = 0
                for (p in parent)
                    if (!(p in found) && (parent[p] in found)) { found[p] = 1; more = 1 }
            } while (more)
            for (p in found) print p
        }' | while read -r pid; do
        run_start "$pid" && echo "$pid $run_started"
    done
}

# run_start PID: its start time in run_started, unless it has ended (a zombie has too).
run_start()
{
    local stat fields
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    read -ra fields <<<"${stat##*) }"
    [ "${fields[0]}" != Z ] || return 1
    run_started=${fields[19]}
}

# The one run_owned waits for, and what its stop has signalled ("PID START" keys).
run_pid=
declare -A run_told=()

# run_stop SIGNAL: the trap of run_owned. SIGNAL to everything below this shell's command, up to
# PELMORA_STOP_WAIT seconds for it to end, SIGKILL to what is left; then this shell ends for
# SIGNAL, its EXIT trap run. As the first process of a PID namespace it would ignore its own
# signal: it exits with the same status instead.
run_stop()
{
    local signal=$1 tries=$((PELMORA_STOP_WAIT * 10)) left line pid start sent=$1
    trap '' TERM INT HUP
    # A SIGHUP goes on as a SIGTERM: unshare --fork (a PID namespace's holder) waits out INT and
    # TERM until what it runs has ended, but dies at once of a HUP, and its namespace with it by
    # SIGKILL (--kill-child), so that nothing there would get its time to end.
    [ "$signal" != HUP ] || sent=TERM
    echo "stopping on SIG$signal: what this run started gets ${PELMORA_STOP_WAIT} s to end" >&2
    while :; do
        left=0
        while read -r pid start; do
            [ -n "$pid" ] || continue
            if [ -z "${run_told[$pid $start]:-}" ]; then
                run_told[$pid $start]=1
                kill -s "$sent" "$pid" 2>/dev/null || true
            fi
        done < <(run_tree "$run_pid")
        for line in "${!run_told[@]}"; do
            read -r pid start <<<"$line"
            run_start "$pid" && [ "$run_started" = "$start" ] && left=$((left + 1))
        done
        if [ $left = 0 ] || [ $tries = 0 ]; then break; fi
        tries=$((tries - 1))
        sleep 0.1
    done
    if [ $left != 0 ]; then
        echo "killing the $left processes of this run still there" >&2
        for line in "${!run_told[@]}" $(run_tree "$run_pid" | tr ' ' :); do
            read -r pid start <<<"${line/:/ }"
            run_start "$pid" && [ "$run_started" = "$start" ] && kill -KILL "$pid" 2>/dev/null
        done
    fi
    wait "$run_pid" 2>/dev/null || true
    trap - "$signal"
    kill -s "$signal" "$BASHPID"
    exit $((128 + $(kill -l "$signal")))
}

# run_owned COMMAND...: runs COMMAND (a program or a function, then in a subshell) and returns
# its status; a SIGTERM, SIGINT or SIGHUP meanwhile stops it (run_stop). bash runs a trap only
# once the command in the foreground has ended, so COMMAND runs in the background, waited for,
# with this shell's input and SIGINT and SIGQUIT as they were (bash ignores them in a background
# command when there is no job control). With RUN_OWNED_INT=0, a SIGINT is left to the terminal, which sends
# it to every process of the run itself (an interactive shell in a root takes it for its own).
run_owned()
{
    local traps status
    traps=$(trap -p TERM INT HUP)
    trap 'run_stop TERM' TERM
    trap 'run_stop HUP' HUP
    if [ "${RUN_OWNED_INT:-1}" = 1 ]; then trap 'run_stop INT' INT; else trap : INT; fi
    (
        trap - INT QUIT
        if declare -F "$1" >/dev/null; then "$@"; else exec "$@"; fi
    ) <&0 &
    run_pid=$!
    while :; do
        status=0
        wait "$run_pid" || status=$?
        # wait also returns for a trap that stopped nothing (SIGINT left to the terminal).
        if [ $status -le 128 ] || ! run_start "$run_pid"; then break; fi
    done
    run_pid=
    trap - TERM INT HUP
    eval "$traps"
    return $status
}

# run_contained ARGS...: runs this script again with ARGS, and exits with its status; returns
# in the run itself. As root the run is a PID namespace of its own (with its own /proc, and so
# a mount namespace of its own), whose first process, a shell that only waits, the kernel ends
# whatever signal ends this one (unshare --kill-child), taking every process in it along. The
# run gets a TMPDIR of its own, removed when it ends; a killed run's is removed by the next.
run_contained()
{
    if [ -n "${PELMORA_RUN:-}" ]; then
        unset PELMORA_RUN
        return 0
    fi
    local base=${TMPDIR:-/tmp} old status=0 contain=()
    for old in "$base"/pelmora-run.*; do
        run_tmp_stale "$old" && run_tmp_remove "$old"
    done
    run_tmp=$(mktemp -d "$base/pelmora-run.XXXXXX")
    chmod 711 "$run_tmp"
    # Held by every process of the run: the next run takes a folder it can lock as a killed one's.
    exec {run_lock}>"$run_tmp/.run"
    flock -x "$run_lock"
    trap 'run_tmp_remove "$run_tmp"' EXIT
    if [ "$(id -u)" = 0 ]; then
        # shellcheck disable=SC2016 # expanded by the shell in the namespace
        contain=(unshare --pid --fork --kill-child --mount-proc -- /bin/sh -c '"$@"; exit $?' sh)
    fi
    if [ -t 0 ]; then RUN_OWNED_INT=0; fi
    run_owned "${contain[@]}" env PELMORA_RUN=1 TMPDIR="$run_tmp" "$0" "$@" || status=$?
    exit $status
}

# run_tmp_stale DIR: DIR is a run's folder of this user's whose run has ended.
run_tmp_stale()
{
    [ -d "$1" ] && [ ! -L "$1" ] && [ "$(stat -c %u -- "$1")" = "$(id -u)" ] &&
        [ -f "$1/.run" ] && [ ! -L "$1/.run" ] && flock -n -x "$1/.run" true
}

# mount_under PATH: prints the first mount point at PATH or under it and is true, if there is one:
# rm would empty what is mounted there.
mount_under()
{
    local real target
    real=$(realpath -m -- "$1")
    while IFS= read -r target; do
        target=$(printf '%b' "$target") # findmnt escapes blanks as \x20
        case $target in
        "$real" | "$real"/*)
            echo "$target"
            return 0
            ;;
        esac
    done < <(findmnt -rn -o TARGET)
    return 1
}

# run_tmp_remove DIR: removes DIR, but not with anything mounted under it.
run_tmp_remove()
{
    local real target
    real=$(realpath -e -- "$1" 2>/dev/null) || return 0
    if target=$(mount_under "$real"); then
        echo "not removing $1: $target is mounted there" >&2
        return 0
    fi
    rm -rf --one-file-system -- "$real"
}
