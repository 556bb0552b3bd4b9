#!/usr/bin/env bash
# The real program on a real X server with a window manager: its window appears at its size,
# its threads run, and the window manager's close ends it with status 0 within a bound.
# Usage: e2e.sh [--load] BINARY [ARGUMENTS...]   --load keeps every core busy with stress-ng.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/harness.sh"

load=0
if [ "${1:-}" = --load ]; then
    load=1
    shift
fi
binary=$1
shift

threads_at_least() { [ "$(thread_count "$XS_APP")" -ge "$1" ]; }

start_session
[ "$load" = 0 ] || start_load cpu 180
start_app "$binary" "$@"
await_window 30
# The window manager may still be placing it: allow it time to settle on the size.
wait_for 10 size_is 464x400 || fail "client area is $(client_size "$XS_WIN"), not 464x400"
# The GUI thread and eleven workers, and whatever helpers Qt adds.
wait_for 10 threads_at_least 12 || fail "only $(thread_count "$XS_APP") threads, not 12 or more"
threads=$(thread_count "$XS_APP")
close_window || fail "the window manager found no window titled Pelmora to close"
await_exit 15
[ "$XS_STATUS" = 0 ] || fail "exit status $XS_STATUS, not 0 (log: $(cat "$XS_DIR/app.log"))"
note "arguments: ${*:-none}; shown after $XS_SHOWN_MS ms; $threads threads;" \
    "ended $XS_EXIT_MS ms after the close, status 0"
