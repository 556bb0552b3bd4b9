#!/usr/bin/env bash
# The tests' window finder takes only the window of the process it is asked about: with two
# programs and an xmessage titled Pelmora on one server, each program's search finds that
# program's own window, and a process that shows no window finds none.
# Usage: finder.sh BINARY
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/harness.sh"

binary=$1
need_tools xmessage xprop

window_pid() { xprop -id "$1" _NET_WM_PID | sed -n 's/^_NET_WM_PID(CARDINAL) = //p'; }
titled_pelmora() { [ "$(xdotool search --onlyvisible --name '^Pelmora$' | wc -l)" -ge "$1" ]; }

start_session
# A window of the right name from a process that is not the program (and names no pid).
xmessage -title Pelmora -name Pelmora "not the program" >/dev/null 2>&1 &
track $!
wait_for 20 titled_pelmora 1 || fail "xmessage showed no window titled Pelmora" "$(session_state $!)"
start_app "$binary"
first=$XS_APP
await_window 30
first_window=$XS_WIN
"${XS_RUN[@]}" "$binary" >"$XS_DIR/second.log" 2>&1 &
second=$!
track "$second"
wait_for 30 find_window "$second" || fail "no window for the second program"
second_window=$XS_WIN
# A process of ours that shows no window at all.
sleep 300 &
track $!
idle=$!
wait_for 20 titled_pelmora 3 || fail "not all three windows titled Pelmora are shown"

[ "$(window_pid "$first_window")" = "$first" ] ||
    fail "the first program's search found window $first_window of pid $(window_pid "$first_window")"
[ "$(window_pid "$second_window")" = "$second" ] ||
    fail "the second program's search found window $second_window of pid $(window_pid "$second_window")"
[ "$first_window" != "$second_window" ] || fail "both programs' searches found $first_window"
find_window "$first" || fail "a second search for the first program found nothing"
[ "$XS_WIN" = "$first_window" ] || fail "a second search for the first program found $XS_WIN"
! find_window "$idle" || fail "a process without a window was given window $XS_WIN"
note "pid $first: window $first_window; pid $second: window $second_window; pid $idle: none;" \
    "$(xdotool search --onlyvisible --name '^Pelmora$' | wc -l) visible windows titled Pelmora"
