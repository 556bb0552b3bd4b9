#!/usr/bin/env bash
# The real program with TZ unset must not make the C library look at the zone file on each of
# its time stamps: start-up settles TZ. Counts the looks at /etc/localtime of every thread of
# the running program over a while (a count of system calls, not a time).
# Usage: zone.sh BINARY
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/harness.sh"

binary=$1
need_tools strace

start_session
unset TZ
start_app "$binary"
await_window 30
# Two seconds of eleven workers make about 20,000 time stamps. strace ends only when timeout
# interrupts it (status 124); sooner, it could not attach, and there is nothing to count.
traced=0
timeout -s INT 2 strace -f -qq -o "$XS_DIR/trace" -e trace=stat,newfstatat,statx,lstat \
    -p "$XS_APP" 2>"$XS_DIR/strace.log" || traced=$?
if [ "$traced" != 124 ]; then
    note "strace could not trace the program here: $(cat "$XS_DIR/strace.log")"
    exit 77
fi
looks=$(grep -c '/etc/localtime' "$XS_DIR/trace" || true)
calls=$(wc -l <"$XS_DIR/trace")
close_window || fail "the window manager found no window titled Pelmora to close"
await_exit 15
[ "$XS_STATUS" = 0 ] || fail "exit status $XS_STATUS, not 0 (log: $(cat "$XS_DIR/app.log"))"
[ "$looks" = 0 ] || fail "$looks looks at /etc/localtime in 2 s ($calls traced calls)"
note "TZ unset: no look at /etc/localtime in 2 s of tracing every thread ($calls traced calls)"
