#!/usr/bin/env bash
# The program as a user's apt installed it: the package is installed, and the program on the
# user's path shows its window on a real X server with a window manager, its eleven rows count,
# and the window manager's close ends it with status 0.
# Usage: installed.sh    (in the system it was installed into; scripts/test-installed's)
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/harness.sh"
need_tools dpkg-query xclip

status=$(dpkg-query -W -f='${db:Status-Status} ${Version}' pelmora 2>/dev/null) ||
    fail "dpkg knows no package pelmora"
[ "${status%% *}" = installed ] || fail "pelmora is '$status', not installed"
binary=$(command -v pelmora) || fail "no pelmora on the path: $PATH"
dpkg-query -S "$binary" >/dev/null 2>&1 || fail "$binary comes from no package"

start_session
start_app "$binary"
await_window 30
cycle_rates 3
close_window || fail "the window manager found no window titled Pelmora to close"
await_exit 15
[ "$XS_STATUS" = 0 ] || fail "exit status $XS_STATUS, not 0 (log: $(cat "$XS_DIR/app.log"))"
note "pelmora ${status#* } ($binary): shown after $XS_SHOWN_MS ms; cycles per second, workers" \
    "0-10: ${XS_RATES[*]}; ended $XS_EXIT_MS ms after the close, status 0"
