#!/usr/bin/env bash
# Takes the README's picture: the real window, frame included, after two seconds of running
# on a private X server with openbox, or with --wayland on sway, headless.
# Usage: screenshot.sh [--wayland] OUTPUT.png COMMAND [ARGUMENTS...]
set -euo pipefail
# The end-to-end tests' sessions: Xvfb and openbox or sway, the program found on it, cleanup.
source "$(dirname "$0")/../scripts/lib/harness.sh"
wayland=0
if [ "$1" = --wayland ]; then
    wayland=1
    shift
fi
output=$1
shift

if [ "$wayland" = 1 ]; then
    need_tools grim
    start_wayland_session
else
    command -v import >/dev/null || fail "import (imagemagick) is not installed"
    start_session
fi
start_app "$@"
await_window 90
# The table is refreshed every 100 ms; two seconds give counts and maxima worth showing.
sleep 2

if [ "$wayland" = 1 ]; then
    # sway's frame: its title bar above the container, whose border holds the window.
    geometry=$(sway_window "$XS_APP" | jq -r '"\(.rect.x),\(.deco_rect.y) \(.rect.width)x\(.rect.height + .deco_rect.height)"')
    grim -g "$geometry" "$output"
else
    # The frame is what openbox adds around the client area: left, right, top, bottom.
    read -r left right top bottom < <(xprop -id "$XS_WIN" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
    read -r x y w h < <(xwininfo -id "$XS_WIN" | awk '/Absolute upper-left X/ {x = $4}
        /Absolute upper-left Y/ {y = $4} /^  Width:/ {w = $2} /^  Height:/ {h = $2}
        END {print x, y, w, h}')
    geometry="$((w + left + right))x$((h + top + bottom))+$((x - left))+$((y - top))"
    import -window root -crop "$geometry" +repage -strip "$output"
fi
note "$output: $geometry of the screen"
close_window
await_exit 15
