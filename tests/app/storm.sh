#!/usr/bin/env bash
# The real program closed through the window manager many times in a row, at random moments:
# while it starts, just after its first refresh, or once it has run for a few seconds; the
# second half of the runs with every core loaded. Every run must end with status 0 within a
# bound and leave neither a process nor a window behind.
# Usage: storm.sh BINARY [RUNS]   PELMORA_STORM_SEED=N repeats a sequence of moments.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/harness.sh"

binary=$(readlink -f "$1")
runs=${2:-20}
seed=${PELMORA_STORM_SEED:-$(($(date +%s) % 32768))}
RANDOM=$seed

# Sleeps a random time between $1 and $2 ms. This is the stimulus of the test, not a wait
# for a condition. (Never called in a subshell: RANDOM would not advance here.)
random_pause()
{
    local ms=$(($1 + RANDOM % ($2 - $1 + 1)))
    sleep "$((ms / 1000)).$(printf '%03d' $((ms % 1000)))"
}

threads_at_least() { [ "$(thread_count "$XS_APP")" -ge "$1" ]; }
no_window_left() { ! xdotool search --name '^Pelmora$' >/dev/null 2>&1; }
# Any process still running the binary.
leftovers()
{
    local dir pid
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        runs_binary "$pid" "$binary" && echo "$pid"
    done
    return 0
}

note "seed $seed, $runs runs"
start_session
slowest=0
for run in $(seq 1 "$runs"); do
    [ "$run" -ne $((runs / 2 + 1)) ] || start_load cpu 900
    load=$([ -n "$XS_STRESS" ] && echo loaded || echo idle)
    start_app "$binary"
    threads=-
    case $((run % 3)) in
    1)
        moment=start-up
        random_pause 0 80
        # The close may come before the window manager knows the window: ask until it does.
        wait_for 30 close_window 2>/dev/null || fail "run $run: the window never came to close"
        ;;
    2)
        moment=first-refresh
        await_window 30
        random_pause 100 250
        ;;
    0)
        moment=running
        await_window 30
        random_pause 1500 4000
        ;;
    esac
    if [ "$moment" != start-up ]; then
        wait_for 10 threads_at_least 12 || fail "run $run: only $(thread_count "$XS_APP") threads"
        threads=$(thread_count "$XS_APP")
        close_window || fail "run $run: the window manager found no window to close"
    fi
    closed_at=$(($(now_ms) - XS_APP_STARTED))
    await_exit 15
    [ "$XS_STATUS" = 0 ] ||
        fail "run $run ($moment, $load): status $XS_STATUS (log: $(cat "$XS_DIR/app.log"))"
    wait_for 5 no_window_left || fail "run $run: a window titled Pelmora is left"
    left=$(leftovers)
    [ -z "$left" ] || fail "run $run: processes left running the program: $left"
    [ "$XS_EXIT_MS" -le "$slowest" ] || slowest=$XS_EXIT_MS
    note "run $run: $load, closed at $moment, $closed_at ms after the start, threads $threads;" \
        "ended $XS_EXIT_MS ms after the close, status 0"
done
stop_load
note "all $runs runs ended with status 0; slowest end after a close: $slowest ms"
