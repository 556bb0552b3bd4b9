#!/usr/bin/env bash
# The real program in a Wayland-only session on a real compositor (sway, headless): its window
# has its title, app_id and size, its rows count, and the compositor's close ends it with
# status 0 within a bound.
# Usage: e2e-wayland.sh [--load] BINARY    --load keeps every core busy with stress-ng.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/harness.sh"

load=0
if [ "${1:-}" = --load ]; then
    load=1
    shift
fi
binary=$1

floating() { [ "$(sway_window "$XS_APP" | jq -r .type)" = floating_con ]; }

start_wayland_session
[ "$load" = 0 ] || start_load cpu 180
start_app "$binary"
await_window 30
floating || fail "the window is not floating: $(sway_window "$XS_APP")"
wait_for 10 size_is 464x400 || fail "client area is $(client_size "$XS_WIN"), not 464x400"
rates=
if [ "$load" = 0 ]; then
    cycle_rates 3
    rates="; cycles per second, workers 0-10: ${XS_RATES[*]}"
    # The finder takes the window of the process asked about: a second program's is another
    # container, and a process of ours that shows no window has none.
    first=$XS_WIN
    "${XS_RUN[@]}" "$binary" >"$XS_DIR/second.log" 2>&1 &
    second=$!
    track "$second"
    wait_for 30 find_window "$second" || fail "no window for the second program"
    [ "$XS_WIN" != "$first" ] || fail "both programs' searches found container $first"
    ! find_window $$ || fail "a process without a window was given container $XS_WIN"
    find_window || fail "a second search for the first program found nothing"
    [ "$XS_WIN" = "$first" ] || fail "a second search for the first program found $XS_WIN, not $first"
fi
close_window || fail "sway found no window of the program to close"
await_exit 15
[ "$XS_STATUS" = 0 ] || fail "exit status $XS_STATUS, not 0 (log: $(cat "$XS_DIR/app.log"))"
note "sway answered after $XS_SWAY_MS ms; shown after $XS_SHOWN_MS ms$rates;" \
    "ended $XS_EXIT_MS ms after the close, status 0"
