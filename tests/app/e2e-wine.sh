#!/usr/bin/env bash
# The Windows program as a user gets it (see wine-folder.sh), under wine on a real X server
# with a window manager: its window at its size and with the program's icon, the workers'
# pace read from the table as a user copies it, and the window manager's close ending it
# with status 0 within a bound.
# Usage: e2e-wine.sh BUILD_DIR WINEPREFIX SOURCE_DIR
# The prefix is this test's alone: one that headless tests share would hold up the window.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/harness.sh"
build=$1
export WINEPREFIX=$2
src=$3
need_tools wine wineboot wineserver xclip xprop icotool convert
# The server started for the program must not outlive the test (nor hold its output open).
at_exit wineserver -k


# The window's icon as wine hands it to X: WIDTH HEIGHT, then one ARGB number per pixel.
window_icon() { xprop -notype -id "$XS_WIN" 32c _NET_WM_ICON | sed 's/^[^=]*= //; s/, /\n/g'; }
# The .ico's entry of that size in the same form.
ico_entry()
{
    local index=$1
    icotool -x -i "$index" -o "$XS_DIR/entry.png" "$src/resources/pelmora.ico" 2>/dev/null
    convert "$XS_DIR/entry.png" -depth 8 txt:- | sed -n 's/.*#\([0-9A-F]\{8\}\).*/\1/p' |
        while read -r rgba; do
            echo $(((16#${rgba:6:2} << 24) | (16#${rgba:0:6})))
        done
}

start_session
start_app "$(dirname "$0")/wine-folder.sh" "$build" "$WINEPREFIX"
await_window 90
wait_for 10 size_is 464x400 || fail "client area is $(client_size "$XS_WIN"), not 464x400"

# Wine gives the window the executable's icon group at the system's two sizes, 32 and 16.
window_icon >"$XS_DIR/icon"
[ "$(head -n 2 "$XS_DIR/icon" | tr '\n' x)" = 32x32x ] || fail "the window has no 32x32 icon"
sed -n '3,1026p' "$XS_DIR/icon" >"$XS_DIR/icon32"
ico_entry 2 >"$XS_DIR/ico32"
[ "$(wc -l <"$XS_DIR/ico32")" = 1024 ] || fail "the .ico has no 32x32 entry to compare with"
cmp -s "$XS_DIR/icon32" "$XS_DIR/ico32" || fail "the window's icon is not the program's"

# Cycles per second, from two copies of the table a few seconds apart.
cycle_rates 3

close_window || fail "the window manager found no window titled Pelmora to close"
await_exit 15
[ "$XS_STATUS" = 0 ] || fail "exit status $XS_STATUS, not 0 (log: $(cat "$XS_DIR/app.log"))"
note "shown after $XS_SHOWN_MS ms; cycles per second, workers 0-10: ${XS_RATES[*]};" \
    "ended $XS_EXIT_MS ms after the close, status 0"
