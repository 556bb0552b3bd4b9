#!/usr/bin/env bash
# The real program started by a user with no right of their own to raise its threads (rtprio
# limit 0, nice limit 0, no capability), beside Debian's RealtimeKit on a system bus of this
# test's own: the levels each worker gets, whatever the daemon says or does not say, and the
# window's close ending the program with status 0 every time.
# Usage: realtimekit.sh MODE BINARY
#   granted      the daemon's defaults: RR 20, 19 and 18 for the raised levels
#   lower-max    --max-realtime-priority=10: RR 10, 9 and 8
#   refused      polkit grants the nice but not real time: nice -15, -14 and -13
#   no-service   a bus with no daemon on it: every worker as launched
#   no-bus       no bus at all: every worker as launched
#   silent       the daemon holds its name but never answers: as launched, window in time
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
granted | busy) rtkit_start_bus && rtkit_start_polkit YES && rtkit_start_daemon ;;
lower-max) rtkit_start_bus && rtkit_start_polkit YES && rtkit_start_daemon --max-realtime-priority=10 ;;
refused) rtkit_start_bus && rtkit_start_polkit NO && rtkit_start_daemon ;;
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
rtkit_start_app "$binary"
await_window 30

# What each worker must run at here: the order time-critical (0-4), highest (5-7), high (8-9),
# normal (10); "as launched" is the nice of the program's first thread.
expected()
{
    local i rank launched
    launched=$(ps -o ni= -p "$XS_APP" | tr -d ' ')
    for i in $(seq 0 10); do
        rank=$((i < 5 ? 0 : i < 8 ? 1 : i < 10 ? 2 : 3))
        case $mode:$rank in
        *:3 | no-*:* | silent:*) echo "pelmora-w$i TS - $launched" ;;
        granted:*) echo "pelmora-w$i RR $((20 - rank)) -" ;;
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
wait_for 20 settled || fail "the workers did not all start: $(rtkit_levels "$XS_APP")"
rtkit_levels "$XS_APP" | awk '{print $1, $2, $3, $4}' >"$XS_DIR/levels"
expected >"$XS_DIR/expected"
diff "$XS_DIR/expected" "$XS_DIR/levels" >"$XS_DIR/difference" ||
    fail "levels differ from what $mode gives (expected, seen):" "$(cat "$XS_DIR/difference")"

close_window || fail "the window manager found no window titled Pelmora to close"
await_exit 15
[ "$XS_STATUS" = 0 ] || fail "exit status $XS_STATUS, not 0 (log: $(cat "$XS_DIR/app.log"))"
note "$mode: shown after $XS_SHOWN_MS ms; workers:" \
    "$(awk '{printf "%s %s %s %s; ", $1, $2, $3, $4}' "$XS_DIR/levels")" \
    "ended $XS_EXIT_MS ms after the close, status 0"
