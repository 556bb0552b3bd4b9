#!/usr/bin/env bash
# The program's main built with frozenworker.cpp (one worker frozen for good inside its own
# lock, holding a lock its exit handler takes), on a real X server with a window manager,
# closed through the window manager. With no worker frozen, it ends as ever: the exit handlers
# run and the status is the loop's, 0. With one frozen, the teardown leaves it running, and the
# program must still end, with status 0 and without running the exit handlers beside it.
# Usage: close-frozen.sh BINARY frozen|none
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/harness.sh"
binary=$1
mode=$2

# The teardown's own bound: eleven workers, each 10 s, then a forced end and 1 s more.
TeardownBoundS=121

logged() { grep -qF "frozenworker: $1" "$XS_DIR/app.log"; }
frozen() { logged 'a worker is frozen'; }

start_session
case $mode in
frozen) export FROZEN_WORKER=1 ;;
none) unset FROZEN_WORKER ;;
*) fail "unknown mode $mode" ;;
esac
start_app "$binary"
await_window 30
[ "$mode" = none ] || wait_for 10 frozen || fail "no worker froze (log: $(cat "$XS_DIR/app.log"))"
close_window || fail "the window manager found no window titled Pelmora to close"
closed=$(now_ms)
if ! wait_for $((TeardownBoundS + 9)) gone "$XS_APP"; then
    logged 'the exit handlers run' && ran=', its exit handlers waiting' || ran=
    fail "the program was still running $((TeardownBoundS + 9)) s after the close$ran"
fi
ended_ms=$(($(now_ms) - closed))
await_exit 1
[ "$XS_STATUS" = 0 ] || fail "exit status $XS_STATUS, not 0 (log: $(cat "$XS_DIR/app.log"))"
if [ "$mode" = none ]; then
    logged 'the exit handlers run' || fail "the exit handlers did not run"
else
    ! logged 'the exit handlers run' || fail "the exit handlers ran beside the frozen worker"
fi
note "$mode: ended $ended_ms ms after the close, status 0," \
    "exit handlers $([ "$mode" = none ] && echo run || echo skipped)"
