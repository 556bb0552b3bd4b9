#!/usr/bin/env bash
# The real program started by a user with no right of their own to raise its threads (rtprio
# limit 0, nice limit 0, no capability), beside Debian's RealtimeKit on a system bus of this
# test's own: the levels each worker gets, whatever the daemon says or does not say, their
# order kept, the one line on stderr that names the raised workers left without real time (and
# none where all have it), and the window's close ending the program with status 0 every time.
# Usage: realtimekit.sh MODE BINARY
#   granted      the daemon's defaults: RR 20, 19 and 18 for the raised levels
#   rttime       the same, launched with a hard RLIMIT_RTTIME below the daemon's, which stays
#   lower-max    --max-realtime-priority=10: RR 10, 9 and 8
#   refused      polkit grants the nice but not real time: nice -15, -14 and -13
#   stock        Debian's own policy for a user without a local session: nothing granted
#   burst        --actions-per-burst-max=5, three launches: what each gets, in order
#   no-service   a bus with no daemon on it: every worker as launched
#   no-bus       no bus at all: every worker as launched
#   silent       the daemon holds its name but never answers: as launched, the workers'
#                cycles started within the 1 s the layer gives the daemon
#   busy         BINARY is a thread that, once real time, never blocks: the kernel's SIGXCPU
#                ends it, at the soft RLIMIT_RTTIME the layer set within the daemon's
# All of it inside a mount namespace of its own (scripts/lib/realtimekit.sh).
set -euo pipefail
mode=$1
binary=$2
if [ "${3:-}" != inside ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "-- SKIP: needs root, for a mount namespace and a system bus of its own" >&2
        exit 77
    fi
    # The roots of other releases are entered as mount points of their own
    # (scripts/lib/root.sh), so "/" can be made private there too.
    exec unshare --mount --propagation private -- "$0" "$mode" "$binary" inside
fi
source "$(dirname "$0")/../../scripts/lib/harness.sh"
source "$(dirname "$0")/../../scripts/lib/realtimekit.sh"
need_tools ps timeout

rtkit_private_bus
case $mode in
granted | rttime | busy) rtkit_start_bus && rtkit_start_polkit YES && rtkit_start_daemon ;;
lower-max) rtkit_start_bus && rtkit_start_polkit YES && rtkit_start_daemon --max-realtime-priority=10 ;;
refused) rtkit_start_bus && rtkit_start_polkit NO && rtkit_start_daemon ;;
stock) rtkit_start_bus && rtkit_start_polkit STOCK && rtkit_start_daemon ;;
burst) rtkit_start_bus && rtkit_start_polkit YES && rtkit_start_daemon --actions-per-burst-max=5 ;;
no-service) rtkit_start_bus ;;
no-bus) ;;
silent) rtkit_start_bus && rtkit_start_polkit YES && rtkit_start_daemon && kill -STOP "$RTKIT_PID" ;;
*) fail "unknown mode $mode" ;;
esac

if [ "$mode" = busy ]; then
    rtkit_as_user
    status=0
    timeout -k 2 30 "${RTKIT_AS_USER[@]}" "${XS_RUN[@]}" "$binary" >"$XS_DIR/busy.log" 2>&1 ||
        status=$?
    # 128 + SIGXCPU: the soft limit's signal, before the hard limit's SIGKILL.
    [ "$status" = $((128 + $(kill -l XCPU))) ] ||
        fail "status $status, not SIGXCPU's: $(cat "$XS_DIR/busy.log")" \
            "(rtkit: $(cat "$XS_DIR/rtkit.log"))"
    note "held busy at real time: $(tr -s ' ' <"$XS_DIR/busy.log"); ended by SIGXCPU"
    exit 0
fi

start_session
rtkit_as_user
# Lower than the daemon's 200 ms: the layer may not raise it, and need not.
[ "$mode" != rttime ] || RTKIT_AS_USER=(prlimit --rttime=20000:50000 "${RTKIT_AS_USER[@]}")

# What each worker must run at here: the order time-critical (0-4), highest (5-7), high (8-9),
# normal (10); "as launched" is the nice of the program's first thread.
expected()
{
    local i rank launched
    launched=$(ps -o ni= -p "$XS_APP" | tr -d ' ')
    for i in $(seq 0 10); do
        rank=$((i < 5 ? 0 : i < 8 ? 1 : i < 10 ? 2 : 3))
        case $mode:$rank in
        *:3 | no-*:* | silent:* | stock:*) echo "pelmora-w$i TS - $launched" ;;
        granted:* | rttime:*) echo "pelmora-w$i RR $((20 - rank)) -" ;;
        lower-max:*) echo "pelmora-w$i RR $((10 - rank)) -" ;;
        refused:*) echo "pelmora-w$i TS - $((-15 + rank))" ;;
        esac
    done
}
# Every worker past its start: the level is set before its first wait, and each cycle ends in
# one, so twenty voluntary switches mean it runs under what it keeps.
settled()
{
    local task switches
    [ "$(rtkit_levels "$XS_APP" | wc -l)" = 11 ] || return 1
    for task in /proc/"$XS_APP"/task/*; do
        grep -q '^pelmora-w' "$task/comm" 2>/dev/null || continue
        switches=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status")
        [ "${switches:-0}" -ge 20 ] || return 1
    done
}
# No worker above one of a higher level: real time (1000 + priority) above any nice (100 - nice).
inverted()
{
    awk '{
        i = substr($1, 10) + 0; r[NR] = i < 5 ? 3 : i < 8 ? 2 : i < 10 ? 1 : 0
        k[NR] = ($2 == "RR" || $2 == "FF") ? 1000 + $3 : 100 - $4
    }
    END {
        for (a = 1; a <= NR; a++)
            for (b = 1; b <= NR; b++)
                if (r[a] > r[b] && k[a] < k[b]) print "worker " b - 1 " above worker " a - 1
    }' "$XS_DIR/levels"
}
# The raised workers (0-9) that ps shows without real time, and those the program's line
# names, one a line.
without_realtime() { awk '$1 ~ /^pelmora-w[0-9]$/ && $2 != "RR" && $2 != "FF" {print substr($1, 10)}' "$XS_DIR/levels"; }
named()
{
    local item
    grep '^pelmora: ' "$XS_DIR/app.log" | sed 's/^pelmora: //; s/; /\n/g' |
        sed -n 's/^workers\{0,1\} \([0-9, -]*\) runs\{0,1\} as .*/\1/p' | tr ',' '\n' |
        while read -r item; do
            item=${item// /}
            [ -n "$item" ] || continue
            seq "${item%-*}" "${item#*-}"
        done | sort -n
    return 0
}
# The reason the line gives in this mode.
case $mode in
refused | stock | burst) why='no real-time right, and RealtimeKit refused real time' ;;
*) why='no real-time right, and no answer from RealtimeKit on the system bus' ;;
esac

launches=1
[ "$mode" != burst ] || launches=3
for launch in $(seq "$launches"); do
    rtkit_start_app "$binary"
    await_window 30
    shown=$(now_ms)
    wait_for 20 settled || fail "the workers did not all start: $(rtkit_levels "$XS_APP")"
    settled_ms=$(($(now_ms) - shown))
    rtkit_levels "$XS_APP" | awk '{print $1, $2, $3, $4}' >"$XS_DIR/levels"
    if [ "$mode" != burst ]; then
        expected >"$XS_DIR/expected"
        diff "$XS_DIR/expected" "$XS_DIR/levels" >"$XS_DIR/difference" ||
            fail "levels differ from what $mode gives (expected, seen):" "$(cat "$XS_DIR/difference")"
    fi
    [ -z "$(inverted)" ] || fail "launch $launch: the order of the levels is inverted: $(inverted)" \
        "(levels: $(tr '\n' ';' <"$XS_DIR/levels"); rtkit: $(cat "$XS_DIR/rtkit.log"))"
    # The workers wait for the daemon before their first cycle, at most 1 s in all (margin for
    # a loaded machine; the wait began before the window showed).
    [ "$mode" != silent ] || [ "$settled_ms" -lt 3000 ] ||
        fail "the workers began their cycles $settled_ms ms after the window showed"
    if [ "$mode" = rttime ]; then
        limit=$(awk '/^Max realtime timeout/ {print $4, $5}' "/proc/$XS_APP/limits")
        [ "$limit" = "20000 50000" ] || fail "RLIMIT_RTTIME is $limit, not the launch's 20000 50000"
    fi

    # The line comes with the window's first refresh once every worker has asked, which a
    # loaded machine may bring after the workers have settled.
    said() { grep -q '^pelmora: ' "$XS_DIR/app.log"; }
    [ -z "$(without_realtime)" ] || wait_for 10 said ||
        fail "workers $(without_realtime | tr '\n' ' ')run without real time, and nothing says so"
    close_window || fail "the window manager found no window titled Pelmora to close"
    await_exit 15
    [ "$XS_STATUS" = 0 ] || fail "exit status $XS_STATUS, not 0 (log: $(cat "$XS_DIR/app.log"))"
    lines=$(grep -c '^pelmora: ' "$XS_DIR/app.log" || true)
    if [ -z "$(without_realtime)" ]; then
        [ "$lines" = 0 ] || fail "every worker has real time, and the program said: $(cat "$XS_DIR/app.log")"
    else
        [ "$lines" = 1 ] || fail "$lines lines, not one, for workers without real time: $(cat "$XS_DIR/app.log")"
        [ "$(named)" = "$(without_realtime)" ] ||
            fail "the line names workers $(named | tr '\n' ' ')but $(without_realtime | tr '\n' ' ')run" \
                "without real time: $(grep '^pelmora: ' "$XS_DIR/app.log")"
        grep -q "^pelmora: .*: $why" "$XS_DIR/app.log" ||
            fail "the line does not say \"$why\": $(grep '^pelmora: ' "$XS_DIR/app.log")"
    fi
    note "$mode, launch $launch: shown after $XS_SHOWN_MS ms, cycles $settled_ms ms later; workers:" \
        "$(awk '{printf "%s %s %s %s; ", $1, $2, $3, $4}' "$XS_DIR/levels")" \
        "ended $XS_EXIT_MS ms after the close, status 0; said: $(grep '^pelmora: ' "$XS_DIR/app.log" || echo nothing)"
done
