# Shared by the tests of the real program: a private X server with a window manager, the
# program started and found on it, bounded waits, and cleanup of everything started here.
# shellcheck shell=bash disable=SC2034  # the XS_ results are read by the scripts sourcing this

XS_DIR=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-x.XXXXXX")
XS_XVFB=
XS_WM=
XS_STRESS=
XS_APP=

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds; fails after SECONDS.
wait_for()
{
    local deadline=$(($(now_ms) + $1 * 1000))
    shift
    until "$@"; do
        [ "$(now_ms)" -lt "$deadline" ] || return 1
        sleep 0.02
    done
}

# Ends a process of ours: politely, then by force if it does not go within two seconds.
end_process()
{
    local pid=$1
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    wait_for 2 gone "$pid" || kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
}

xs_cleanup()
{
    end_process "$XS_APP"
    stop_load
    end_process "$XS_WM"
    end_process "$XS_XVFB"
    rm -rf "$XS_DIR"
}
trap xs_cleanup EXIT
trap 'exit 130' INT TERM

# True once PID has ended (a zombie counts: it runs no code any more).
gone()
{
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    [ "${stat%% *}" = Z ]
}

# Xvfb writes the display number and a line feed once it accepts clients.
display_ready() { [ "$(wc -l <"$XS_DIR/display")" -ge 1 ]; }
wm_ready() { wmctrl -m >/dev/null 2>&1; }

# Starts Xvfb on a free display, with a cookie, and openbox on it; exports DISPLAY.
start_session()
{
    need_tools Xvfb xauth openbox wmctrl xdotool xwininfo
    local cookie
    cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    # The server loads every cookie of its file whatever display it names; the client's
    # entry must name the display, known only once the server has picked one.
    : >"$XS_DIR/server.auth"
    : >"$XS_DIR/client.auth"
    xauth -q -f "$XS_DIR/server.auth" add :0 . "$cookie"
    # No reset when the last client leaves: a client that connects during one (openbox right
    # after a wmctrl probe) is dropped unanswered.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
        -auth "$XS_DIR/server.auth" 3>"$XS_DIR/display" >"$XS_DIR/xvfb.log" 2>&1 &
    XS_XVFB=$!
    wait_for 20 display_ready || fail "Xvfb did not start: $(cat "$XS_DIR/xvfb.log")"
    DISPLAY=":$(head -n1 "$XS_DIR/display")"
    export DISPLAY
    export XAUTHORITY="$XS_DIR/client.auth"
    # The program must reach this server, whatever platform the caller's environment chose.
    export QT_QPA_PLATFORM=xcb
    xauth -q add "$DISPLAY" . "$cookie"
    mkdir -m 700 "$XS_DIR/runtime"
    export XDG_RUNTIME_DIR="$XS_DIR/runtime"

    # A configuration of its own, so that no user or system autostart comes along.
    XDG_CONFIG_HOME="$XS_DIR/config" openbox --sm-disable >"$XS_DIR/openbox.log" 2>&1 &
    XS_WM=$!
    wait_for 20 wm_ready || fail "openbox did not answer: $(cat "$XS_DIR/openbox.log")"
    note "X server $DISPLAY with openbox"
}

# Starts stress-ng on every core in a process group of its own, and waits for its workers.
start_load()
{
    command -v stress-ng >/dev/null || fail "stress-ng is not installed"
    local cpus
    cpus=$(nproc)
    setsid stress-ng --cpu "$cpus" --timeout "${1:-300}s" --quiet >"$XS_DIR/stress.log" 2>&1 &
    XS_STRESS=$!
    wait_for 20 load_running "$cpus" || fail "stress-ng did not start $cpus workers"
    note "stress-ng loads $cpus cores"
}
load_running() { [ "$(pgrep -c -P "$XS_STRESS")" -ge "$1" ]; }

stop_load()
{
    [ -n "$XS_STRESS" ] || return 0
    kill -TERM -- "-$XS_STRESS" 2>/dev/null
    wait_for 5 gone "$XS_STRESS" || kill -KILL -- "-$XS_STRESS" 2>/dev/null
    wait "$XS_STRESS" 2>/dev/null || true
    XS_STRESS=
}

# start_app BINARY ARGS...: starts the program; its pid is in XS_APP.
start_app()
{
    "$@" >"$XS_DIR/app.log" 2>&1 &
    XS_APP=$!
    XS_APP_STARTED=$(now_ms)
}

# Qt also makes hidden helper windows with the title, so only a visible one counts.
find_window() { XS_WIN=$(xdotool search --onlyvisible --pid "$XS_APP" --name '^Pelmora$' 2>/dev/null | head -n1) && [ -n "$XS_WIN" ]; }
managed() { wmctrl -l | grep -q "^$(printf '0x%08x' "$1") "; }

# Waits for the program's window to be shown and managed; its id is in XS_WIN.
await_window()
{
    wait_for "${1:-30}" find_window || fail "no visible window titled Pelmora (log: $(cat "$XS_DIR/app.log"))"
    wait_for 10 managed "$XS_WIN" || fail "the window manager does not list the window"
    XS_SHOWN_MS=$(($(now_ms) - XS_APP_STARTED))
}

# Client-area size of window $1 as WIDTHxHEIGHT.
client_size() { xwininfo -id "$1" | awk '/^  Width:/ {w = $2} /^  Height:/ {h = $2} END {print w "x" h}'; }
thread_count() { find "/proc/$1/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# Closes the window as a user does, through the window manager; it asks the program to close.
close_window() { wmctrl -F -c Pelmora; }

# Waits for the program to end after a close; its exit status is in XS_STATUS.
await_exit()
{
    local closed
    closed=$(now_ms)
    wait_for "${1:-15}" gone "$XS_APP" || fail "the program was still running ${1:-15} s after the close"
    XS_STATUS=0
    wait "$XS_APP" || XS_STATUS=$?
    XS_EXIT_MS=$(($(now_ms) - closed))
    XS_APP=
}
