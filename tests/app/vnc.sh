#!/usr/bin/env bash
# The real program on a machine without a display, served to a VNC viewer in one of the two ways
# README.md gives for a board: Qt's VNC plugin (-platform vnc), or the recipe that only its user
# can reach (Xvfb asking for a cookie, x11vnc on a socket in a folder of the user's alone, which
# the SSH tunnel of the recipe reaches; socat stands in for that tunnel here). A VNC client
# (vncsnapshot) reads the framebuffer twice, a second apart, and finds the window at its size
# with the eleven rows drawn and the cycle counts moving; then the signal a user ends it with in
# its terminal (no window manager, so no close) ends it with the status the manual gives. For
# the recipe, also: nothing listens on a TCP port but the tunnel's stand-in, and another user
# reaches neither the X server nor the socket (as root, which can be another user).
# Usage: vnc.sh WAY SIGNAL STATUS BINARY    WAY: plugin or x11vnc; SIGNAL as kill(1) names it
# (TERM, INT); STATUS expected.
set -euo pipefail

way=$1
signal=$2
expected=$3
binary=$(realpath -e "$4")

skip()
{
    echo "-- SKIP: $*" >&2
    exit 77
}

# The plugin listens on every address, with no password, so the test gives it a network
# namespace of its own: only a loopback there, where every port is free and no test beside this
# one (nor anybody on the network) can reach it. Unprivileged, a user namespace maps root first.
if [ -z "${PELMORA_VNC_NAMESPACE:-}" ]; then
    # As the harness's need_tools says it, which is not sourced before the namespace is made.
    for tool in vncsnapshot ${way/#plugin/}; do
        command -v "$tool" >/dev/null || { echo "SKIP: missing tool: $tool" >&2 && exit 77; }
    done
    unshare_as=(unshare --net)
    [ "$(id -u)" = 0 ] || unshare_as=(unshare --user --map-root-user --net)
    "${unshare_as[@]}" true 2>/dev/null ||
        skip "${unshare_as[*]} cannot make a network namespace of its own here"
    # Whether this is root outside the namespace too, which alone can be another user.
    PELMORA_VNC_NAMESPACE=1 PELMORA_VNC_UID=$(id -u) exec "${unshare_as[@]}" -- "$0" "$@"
fi

source "$(dirname "$0")/../../scripts/lib/harness.sh"
need_tools vncsnapshot convert
[ "$way" = plugin ] || need_tools Xvfb xauth mcookie x11vnc socat ss xdpyinfo setpriv
ip=$(PATH=$PATH:/usr/sbin:/sbin command -v ip) || missing_tool ip
"$ip" link set lo up || fail "the namespace's loopback did not come up"

# Under the emulator the program starts and draws several times slower; the bounds only keep a
# fault from hanging the test.
bound=20
[ ${#XS_RUN[@]} = 0 ] || bound=90
# Not Qt's default 5900, so that the plugin is seen to take the port it is given.
port=5917
# The frames are read into a fresh folder each time.
frames="$XS_DIR/frames"
# As over SSH to a board: nothing to show a window on but what the command line asks for.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
mkdir -m 700 "$XS_DIR/runtime"
export XDG_RUNTIME_DIR="$XS_DIR/runtime"

if [ "$way" = plugin ]; then
    # Qt's VNC screen sends the parts of its memory that no window drew on. glibc gives an image
    # that size zeroed pages (black); AddressSanitizer fills the first 4 KB of new memory with
    # 0xbe, a grey line beside the window that the frames would take for part of it.
    [ -z "${ASAN_OPTIONS:-}" ] ||
        export ASAN_OPTIONS="$ASAN_OPTIONS:malloc_fill_byte=0:max_malloc_fill_size=$((1 << 24))"
    # A script's background job ignores SIGINT; in a terminal, the program gets it at its default.
    env --default-signal="$signal" "${XS_RUN[@]}" "$binary" -platform "vnc:size=640x480:port=$port" \
        >"$XS_DIR/app.log" 2>&1 &
    XS_APP=$!

    listening() { grep -q "QVncServer created on port $port\$" "$XS_DIR/app.log"; }
    listening_or_gone() { listening || gone "$XS_APP"; }
    if ! wait_for "$bound" listening_or_gone || ! listening; then
        fail "the plugin did not listen on port $port within $bound s: $(cat "$XS_DIR/app.log")"
    fi
    ! gone "$XS_APP" || fail "the program ended once it listened: $(cat "$XS_DIR/app.log")"
else
    # The recipe in a home like a user's, which others may enter but not the recipe's folder.
    chmod 711 "$XS_DIR"
    home="$XS_DIR/home"
    vnc="$home/.pelmora-vnc"
    mkdir -m 755 "$home"
    mkdir -p "$vnc" && chmod 700 "$vnc"
    # The recipe's display is :1; here the server picks a free one (this namespace shares the
    # host's /tmp), and the cookie, which the server takes whatever display it names, is added
    # for that one too.
    cookie=$(mcookie)
    (cd "$vnc" && umask 077 && touch auth && xauth -f auth add :1 . "$cookie")
    : >"$XS_DIR/display"
    (cd "$vnc" && exec Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -auth auth) \
        3>"$XS_DIR/display" >"$XS_DIR/xvfb.log" 2>&1 &
    XS_XVFB=$!
    wait_for 20 display_ready || fail "Xvfb did not start: $(cat "$XS_DIR/xvfb.log")"
    display=":$(head -n1 "$XS_DIR/display")"
    (cd "$vnc" && xauth -f auth add "$display" . "$cookie")
    (cd "$vnc" && exec x11vnc -display "$display" -auth auth -unixsock socket -rfbport 0 \
        -rfbportv6 0 -nopw -forever -quiet) >"$XS_DIR/x11vnc.log" 2>&1 &
    track $!
    socket_ready() { [ -S "$vnc/socket" ]; }
    wait_for "$bound" socket_ready || fail "x11vnc made no socket: $(cat "$XS_DIR/x11vnc.log")"
    # Where ssh -L 5900:$vnc/socket would listen on the viewer's machine.
    socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$vnc/socket" \
        >"$XS_DIR/socat.log" 2>&1 &
    track $!
    (cd "$vnc" && XAUTHORITY=auth DISPLAY=$display exec env --default-signal="$signal" \
        "${XS_RUN[@]}" "$binary") >"$XS_DIR/app.log" 2>&1 &
    XS_APP=$!

    # Only the tunnel's stand-in listens on TCP, on the loopback: not x11vnc, on no address.
    tunnel_listens() { ss -Hltn | grep -q "127.0.0.1:$port "; }
    wait_for "$bound" tunnel_listens || fail "socat did not listen: $(cat "$XS_DIR/socat.log")"
    listeners=$(ss -Hltn | awk '{ print $4 }' | sort | paste -sd ' ')
    [ "$listeners" = "127.0.0.1:$port" ] ||
        fail "TCP listeners besides the tunnel's, 127.0.0.1:$port: $listeners"
    grep -q "WITHOUT A PASSWORD" "$XS_DIR/x11vnc.log" &&
        fail "x11vnc warned of no password: $(cat "$XS_DIR/x11vnc.log")"

    # Another user on the board: refused by the X server without the cookie, but let in with a
    # copy of it (so the refusal is the cookie's), and unable to reach the socket.
    if [ "${PELMORA_VNC_UID:-}" = 0 ]; then
        as_other() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }
        as_other env DISPLAY="$display" XAUTHORITY=/nonexistent xdpyinfo >/dev/null 2>&1 &&
            fail "another user reached the X server $display without the cookie"
        install -m 644 "$vnc/auth" "$XS_DIR/shared.auth"
        as_other env DISPLAY="$display" XAUTHORITY="$XS_DIR/shared.auth" xdpyinfo \
            >/dev/null 2>"$XS_DIR/xdpyinfo.log" ||
            fail "another user with the cookie did not reach $display: $(cat "$XS_DIR/xdpyinfo.log")"
        rm "$XS_DIR/shared.auth"
        as_other socat -u "UNIX-CONNECT:$vnc/socket" - </dev/null >/dev/null 2>&1 &&
            fail "another user reached x11vnc's socket $vnc/socket"
        note "another user reaches neither $display nor the socket; only 127.0.0.1:$port listens"
    else
        note "not root: whether another user reaches the server or the socket is not tried"
    fi
fi

# frame_layout FILE: what a frame shows, as "WIDTHxHEIGHT+X+Y ROWS X0-X1 X0-X1 ...": the
# window (what is not the screen's black), the lines of text in it (runs of rows holding dark
# pixels; the pane's frame and the grip are lighter) and its columns of text (runs of columns
# with dark pixels, split where a character's width or more is empty).
frame_layout()
{
    convert "$1" -colorspace gray -compress none pgm:- | awk '
        BEGIN { RS = "[ \t\r\n]+"; lit = 32; ink = 64; space = 10 }
        NR == 2 { w = $1 }
        NR <= 4 { next }
        {
            i = NR - 5
            v = p[i] = $1 + 0
            if (v <= lit) next
            x = i % w; y = int(i / w)
            if (!shown++) { x0 = x1 = x; y0 = y1 = y }
            if (x < x0) x0 = x
            if (x > x1) x1 = x
            if (y < y0) y0 = y
            if (y > y1) y1 = y
        }
        END {
            if (!shown) { print "0x0+0+0 0"; exit }
            for (y = y0; y <= y1; y++)
                for (x = x0; x <= x1; x++)
                    if (p[y * w + x] < ink) { row[y] = 1; column[x] = 1 }
            for (y = y0; y <= y1; y++) lines += row[y] && !row[y - 1]
            out = sprintf("%dx%d+%d+%d %d", x1 - x0 + 1, y1 - y0 + 1, x0, y0, lines)
            start = -1
            for (x = x0; x <= x1 + space; x++) {
                if (column[x]) { if (start < 0) start = x; last = x }
                else if (start >= 0 && x - last >= space) {
                    out = out sprintf(" %d-%d", start, last); start = -1
                }
            }
            print out
        }'
}

# take_frames: two frames a second apart over one connection, in frames/. The plugin draws its
# screen only once a client is connected, so a connection's first answer is a blank screen;
# vncsnapshot's -ignoreblank waits past it.
take_frames()
{
    rm -rf "$frames" && mkdir "$frames"
    timeout -k 2 "$bound" vncsnapshot -quiet -ignoreblank -count 2 -fps 1 "127.0.0.1::$port" \
        "$frames/frame.jpg" >"$XS_DIR/vncsnapshot.log" 2>&1 ||
        fail "vncsnapshot failed: $(cat "$XS_DIR/vncsnapshot.log"); program: $(cat "$XS_DIR/app.log")"
    first=$(frame_layout "$frames/frame00000.jpg")
    second=$(frame_layout "$frames/frame00001.jpg")
}
# A first frame drawn before the pane's first refresh has no rows yet: then two more are read.
lines_of() { local layout=$1 && read -r _ layout _ <<<"$layout" && echo "$layout"; }
rows_in_both() { take_frames && [ "$(lines_of "$first")" = 11 ] && [ "$(lines_of "$second")" = 11 ]; }
wait_for "$bound" rows_in_both ||
    fail "no two frames a second apart both showed eleven rows; they showed: '$first', '$second'; program: $(cat "$XS_DIR/app.log")"

read -r window _ index cycles latest maximum extra <<<"$first"
read -r window2 _ index2 cycles2 _ <<<"$second"
read -r width height _ top <<<"${window//[x+]/ }"
[ "${width}x$height" = 464x400 ] || fail "the window is $window on the screen, not 464x400"
[ "$window2" = "$window" ] || fail "the window moved or changed size: $window, then $window2"
if [ -z "$maximum" ] || [ -n "$extra" ]; then
    fail "the pane shows not the four columns of text (index, cycles, latest, maximum): $first"
fi
[ "$index2" = "$index" ] || fail "the index column moved: $index, then $index2"

# crop FRAME X0-X1: the window's height between those columns, in black and white.
crop()
{
    local from=${2%-*} to=${2#*-}
    convert "$1" -colorspace gray -crop "$((to - from + 1))x$height+$from+$top" +repage \
        -threshold 50% pbm:-
}
same_in_both() { cmp -s <(crop "$frames/frame00000.jpg" "$1") <(crop "$frames/frame00001.jpg" "$1"); }
# The control: what does not change looks the same in both.
same_in_both "$index" || fail "the index column differs between the frames: they cannot be compared"
# The counts may have grown a digit: the wider of the two columns covers both.
moved()
{
    read -r _ _ _ cycles _ <<<"$first"
    read -r _ _ _ cycles2 _ <<<"$second"
    from=$((${cycles%-*} < ${cycles2%-*} ? ${cycles%-*} : ${cycles2%-*}))
    to=$((${cycles#*-} > ${cycles2#*-} ? ${cycles#*-} : ${cycles2#*-}))
    ! same_in_both "$from-$to"
}
# On a loaded machine, and more so under the emulator, a second's frames can both show one
# refresh: they are taken again until they show the counts move, within the bound.
moved_anew() { rows_in_both && moved; }
moved || wait_for "$bound" moved_anew ||
    fail "the cycle counts did not move in a second (columns $from-$to of $first)"

# As a user ends it in its terminal; kill(1) sends TERM, Ctrl+C INT.
kill "-$signal" "$XS_APP"
await_exit "$bound"
[ "$XS_STATUS" = "$expected" ] ||
    fail "SIG$signal ended it with status $XS_STATUS, not $expected (log: $(cat "$XS_DIR/app.log"))"
note "window $window, columns $index $cycles $latest $maximum; SIG$signal ended it after" \
    "$XS_EXIT_MS ms, status $XS_STATUS"
