#!/usr/bin/env bash
# The real program started with a large environment. Every time stamp looks TZ up, under Qt's
# environment lock, and the real-time workers must not hold that lock long enough to starve the
# GUI thread: the window shows, its rows count, and the window manager's close ends it with
# status 0, as with a small environment.
# Usage: environment.sh COUNT BINARY    (COUNT variables added)
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/harness.sh"
count=$1
binary=$2
need_tools xclip

start_session
start_app_with_variables "$count" "$binary"
# qemu-user itself takes a time quadratic in the count to start (an empty arm64 program with
# 100,000 variables: 24 s here, 1.9 s with 25,000), so the bound is wider under an emulator.
await_window "$([ ${#XS_RUN[@]} = 0 ] && echo 30 || echo 150)"
cycle_rates 3
close_window || fail "the window manager found no window titled Pelmora to close"
await_exit 15
[ "$XS_STATUS" = 0 ] || fail "exit status $XS_STATUS, not 0 (log: $(cat "$XS_DIR/app.log"))"
note "$count variables added: shown after $XS_SHOWN_MS ms; cycles per second, workers 0-10:" \
    "${XS_RATES[*]}; ended $XS_EXIT_MS ms after the close, status 0"
