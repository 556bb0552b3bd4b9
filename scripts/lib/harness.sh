# The harness that the tests of the real program and the benchmarks share: how a check fails,
# bounded waits, a private X server with a window manager or a Wayland compositor, a CPU or
# memory load, the program started and its window found, a process sampled, and the cleanup of
# everything started here.
# Everything is ended by its process id, never by name.
# shellcheck shell=bash disable=SC2034  # the XS_ results are read by the scripts sourcing this

XS_DIR=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-x.XXXXXX")
XS_XVFB=
XS_WM=
XS_STRESS=
XS_APP=
# sway's pid and IPC socket while a Wayland session runs; the window helpers then go through it.
XS_SWAY=
# How the program under test is started: directly, or under the emulator that CTest names in
# PELMORA_EMULATOR for a build of another machine (qemu-user, started here, never registered
# with the kernel), its arguments split at spaces. "${XS_RUN[@]}" BINARY ARGS...
read -ra XS_RUN <<<"${PELMORA_EMULATOR:-}"
# The emulator's own executable, as /proc shows it for the program it runs.
XS_RUN_EXE=
[ ${#XS_RUN[@]} = 0 ] || XS_RUN_EXE=$(readlink -f "$(command -v "${XS_RUN[0]}")")
# Other processes of ours that cleanup ends (track PID), and commands it runs last (at_exit).
XS_PIDS=()
XS_AT_EXIT=()

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

note() { echo "-- $*" >&2; }

# A check whose tool is not installed is skipped (status 77), naming it after "missing tool:",
# so that a build by hand without it reports what is missing; scripts/test, which installs
# every tool, fails on any such skip.
missing_tool()
{
    echo "SKIP: missing tool: $1" >&2
    exit 77
}

need_tools()
{
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || missing_tool "$tool"
    done
}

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

# True once PID has ended (a zombie counts: it runs no code any more).
gone()
{
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    [ "${stat%% *}" = Z ]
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

track() { XS_PIDS+=("$@"); }
at_exit() { XS_AT_EXIT+=("$(printf '%q ' "$@")"); }

cleanup()
{
    local pid command
    end_process "$XS_APP"
    XS_APP=
    for pid in "${XS_PIDS[@]}"; do
        end_process "$pid"
    done
    XS_PIDS=()
    stop_load
    end_process "$XS_WM"
    end_process "$XS_XVFB"
    end_process "$XS_SWAY"
    XS_WM=
    XS_XVFB=
    XS_SWAY=
    for command in "${XS_AT_EXIT[@]}"; do
        eval "$command" 2>/dev/null || true
    done
    XS_AT_EXIT=()
    rm -rf "$XS_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Xvfb writes the display number and a line feed once it accepts clients.
display_ready() { [ "$(wc -l <"$XS_DIR/display")" -ge 1 ]; }
wm_ready() { [ -e "$XS_DIR/wm-running" ] && wmctrl -m >/dev/null 2>&1; }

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
    : >"$XS_DIR/display"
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
    # openbox answers wmctrl once it owns the screen, before it has read its configuration and
    # theme; a window mapped meanwhile is never shown: its request is taken into openbox's own
    # queue then, and the event loop only wakes for more input from the server. The startup
    # command runs just before that loop.
    XDG_CONFIG_HOME="$XS_DIR/config" openbox --sm-disable \
        --startup "touch $(printf %q "$XS_DIR/wm-running")" >"$XS_DIR/openbox.log" 2>&1 &
    XS_WM=$!
    wait_for 20 wm_ready || fail "openbox did not start: $(cat "$XS_DIR/openbox.log")"
    note "X server $DISPLAY with openbox"
}

sway_ready() { gone "$XS_SWAY" || swaymsg -t get_version >/dev/null 2>&1; }

# Starts sway headless on its own socket; exports WAYLAND_DISPLAY (its absolute path, which the
# clients reach as root) and SWAYSOCK. sway refuses to run as root, so it runs as nobody then,
# with an environment of its own and a runtime folder that user owns. Ends with status 77 (a
# skip) only where sway itself says it cannot make its headless backend or renderer here.
start_wayland_session()
{
    need_tools sway swaymsg wtype wl-paste jq setpriv
    local runtime drop=() started
    runtime=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-sway.XXXXXX")
    at_exit rm -rf "$runtime"
    if [ "$(id -u)" = 0 ]; then
        chown nobody:nogroup "$runtime"
        drop=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    fi
    # Tiled, the window would take the whole output instead of its own size.
    printf '%s\n' 'xwayland disable' 'output HEADLESS-1 resolution 1280x1024 position 0 0' \
        'for_window [app_id="pelmora"] floating enable' >"$runtime/config"
    chmod 644 "$runtime/config"
    started=$(now_ms)
    # In a process group of its own, so that whatever it starts ends with it.
    setsid "${drop[@]}" env -i PATH=/usr/bin:/bin HOME="$runtime" XDG_RUNTIME_DIR="$runtime" \
        WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
        sway --config "$runtime/config" >"$XS_DIR/sway.log" 2>&1 &
    XS_SWAY=$!
    at_exit kill -KILL -- "-$XS_SWAY"
    SWAYSOCK="$runtime/sway-ipc.$(stat -c %u "$runtime").$XS_SWAY.sock"
    export SWAYSOCK
    wait_for 20 sway_ready || fail "sway did not answer: $(cat "$XS_DIR/sway.log")"
    if gone "$XS_SWAY"; then
        # sway's own words for a system that gives it no headless output or no pixman.
        grep -qE 'Unable to create backend|Failed to create renderer' "$XS_DIR/sway.log" &&
            { note "SKIP: sway cannot draw here: $(tail -n3 "$XS_DIR/sway.log")"; exit 77; }
        fail "sway ended at start: $(cat "$XS_DIR/sway.log")"
    fi
    XS_SWAY_MS=$(($(now_ms) - started))
    local socket
    socket=$(find "$runtime" -maxdepth 1 -type s -name 'wayland-*' | head -n1)
    [ -n "$socket" ] || fail "sway made no Wayland socket in $runtime"
    export WAYLAND_DISPLAY=$socket
    export QT_QPA_PLATFORM=wayland
    unset DISPLAY XAUTHORITY
    # The clients' own, as root may not use one that nobody owns.
    mkdir -m 700 "$XS_DIR/runtime"
    export XDG_RUNTIME_DIR="$XS_DIR/runtime"
    note "sway $WAYLAND_DISPLAY, answering after $XS_SWAY_MS ms"
}

# The cores this process may run on, one a line (its affinity, which the loads and every
# program started here inherit; bench/run --cores narrows it).
allowed_cores()
{
    local range
    awk '/^Cpus_allowed_list:/ { gsub(",", "\n", $2); print $2 }' /proc/self/status |
        while read -r range; do seq "${range%-*}" "${range#*-}"; done
}

# The cores that the same-core load confines itself to, and the benchmarks their runs beside
# it: the lower half of the allowed cores, at least one, as a list for taskset.
same_cores()
{
    local cores
    mapfile -t cores < <(allowed_cores)
    local half=$((${#cores[@]} / 2))
    [ "$half" -ge 1 ] || half=1
    local IFS=,
    echo "${cores[*]:0:half}"
}

# start_load idle|cpu|cpu-samecore|vm [SECONDS]: stress-ng in a process group of its own, one
# worker an allowed core and only there (cpu-samecore: one a core of same_cores), once its
# workers run; SECONDS bounds it, or else it runs until stop_load. idle starts nothing. vm: the
# workers keep writing and re-reading 256 MB in all (stress-ng 0.15 divides --vm-bytes among
# them: 64 MB each on four cores), far more than the caches hold and far less than the machine
# has: a load on the caches and the memory bus that causes no reclaim and no paging.
start_load()
{
    local kind=$1 cpus stress=() cores
    cores=$(allowed_cores | paste -sd,)
    [ "$kind" = cpu-samecore ] && cores=$(same_cores)
    cpus=$(tr ',' '\n' <<<"$cores" | wc -l)
    case $kind in
    idle) return 0 ;;
    cpu | cpu-samecore) stress=(--cpu "$cpus") ;;
    vm) stress=(--vm "$cpus" --vm-bytes 256M) ;;
    *) fail "unknown load $kind" ;;
    esac
    # Inherited or not, the affinity is stated: stress-ng's own must not reach past it.
    stress+=(--taskset "$cores")
    need_tools stress-ng
    [ -z "${2:-}" ] || stress+=(--timeout "${2}s")
    setsid stress-ng "${stress[@]}" --quiet >"$XS_DIR/stress.log" 2>&1 &
    XS_STRESS=$!
    wait_for 20 load_running "$cpus" || fail "stress-ng did not start $cpus workers"
    note "stress-ng ${stress[*]}"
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

# start_app BINARY ARGS...: starts the program; its pid is in XS_APP, its output in app.log.
start_app()
{
    "${XS_RUN[@]}" "$@" >"$XS_DIR/app.log" 2>&1 &
    XS_APP=$!
    XS_APP_STARTED=$(now_ms)
}

# start_app_with_variables COUNT BINARY ARGS...: start_app, with COUNT variables added to the
# environment in a single exec; env(1) and the shells add them one at a time, each a scan of
# every one before it (tens of seconds for 100,000).
start_app_with_variables()
{
    need_tools python3
    python3 -c 'import os, sys
env = dict(os.environ)
env.update(("F%d" % i, "x") for i in range(1, int(sys.argv[1]) + 1))
os.execvpe(sys.argv[2], sys.argv[2:], env)' "$1" "${XS_RUN[@]}" "${@:2}" >"$XS_DIR/app.log" 2>&1 &
    XS_APP=$!
    XS_APP_STARTED=$(now_ms)
}

# find_window [PID]: the visible window titled Pelmora of process PID (XS_APP by default), in
# XS_WIN. Qt also makes hidden helper windows with the title, so only a visible one counts;
# --all, because xdotool otherwise takes a window that meets any one of the conditions.
# Under sway, the container of that process with that title and app_id pelmora, by its con_id.
find_window()
{
    if [ -n "$XS_SWAY" ]; then
        XS_WIN=$(sway_window "${1:-$XS_APP}" | jq -r .id | head -n1) && [ -n "$XS_WIN" ]
        return
    fi
    XS_WIN=$(xdotool search --all --onlyvisible --pid "${1:-$XS_APP}" --name '^Pelmora$' \
        2>/dev/null | head -n1) && [ -n "$XS_WIN" ]
}
sway_window()
{
    swaymsg -t get_tree | jq -c --argjson pid "$1" '.. | objects | select(.pid? == $pid and
        .app_id? == "pelmora" and .name? == "Pelmora" and .visible? == true)'
}
# A window in sway's tree is managed by it.
managed() { [ -n "$XS_SWAY" ] || wmctrl -l | grep -q "^$(printf '0x%08x' "$1") "; }

# session_state PID...: what a failed wait for a window reports besides: the state of every
# thread of those processes, the display server and the window manager, and the machine's load.
session_state()
{
    local pids
    pids=$(printf '%s\n' "$@" "$XS_XVFB" "$XS_WM" "$XS_SWAY" | grep . | paste -sd,)
    ps -L -o pid,tid,stat,cls,wchan:24,pcpu,comm -p "$pids" 2>&1
    uptime
}

# Waits for the program's window to be shown and managed; its id is in XS_WIN. The wait polls
# the search rather than using its --sync, which looks only every half second.
await_window()
{
    wait_for "${1:-30}" find_window ||
        fail "no visible window titled Pelmora (log: $(cat "$XS_DIR/app.log"))" "$(session_state "$XS_APP")"
    wait_for 10 managed "$XS_WIN" || fail "the window manager does not list the window"
    XS_SHOWN_MS=$(($(now_ms) - XS_APP_STARTED))
}

# The pane's text as a user copies it, in $XS_DIR/table: click, select all, copy. A refresh
# between the two keys empties the selection, and the copy of nothing leaves the last one in
# place: a copy counts once it holds all eleven rows and is not the one before (the counts only
# grow).
# Under sway, the keys go to the focused window, so it is given the focus instead of a click.
copy_table()
{
    if [ -n "$XS_SWAY" ]; then
        swaymsg "[con_id=$XS_WIN] focus" >/dev/null
        wtype -M ctrl -k a -k c -m ctrl
        wl-paste -n -t text/plain >"$XS_DIR/table" 2>/dev/null
    else
        xdotool mousemove --window "$XS_WIN" 200 200 click 1 key --clearmodifiers ctrl+a ctrl+c
        xclip -o -selection clipboard -t UTF8_STRING >"$XS_DIR/table" 2>/dev/null
    fi &&
        [ "$(grep -c '^ *[0-9]' "$XS_DIR/table")" = 11 ] &&
        ! cmp -s "$XS_DIR/table" "$XS_DIR/previous"
}
table_counts() { awk '{print $2}' "$XS_DIR/table" | tr '\n' ' '; }

# cycle_rates SECONDS: each worker's cycles per second, in XS_RATES, from two copies of the
# table SECONDS apart; fails when a copy cannot be made or a worker made no cycle.
cycle_rates()
{
    local earlier later earlier_ms elapsed_ms i before after
    : >"$XS_DIR/previous"
    wait_for 20 copy_table || fail "the table could not be copied: $(cat "$XS_DIR/table")"
    cp "$XS_DIR/table" "$XS_DIR/previous"
    earlier=$(table_counts)
    earlier_ms=$(now_ms)
    sleep "$1"
    wait_for 20 copy_table || fail "the table could not be copied again: $(cat "$XS_DIR/table")"
    later=$(table_counts)
    elapsed_ms=$(($(now_ms) - earlier_ms))
    read -r -a before <<<"$earlier"
    read -r -a after <<<"$later"
    XS_RATES=()
    for i in "${!before[@]}"; do
        [ "${after[i]}" -gt "${before[i]}" ] || fail "worker $i made no cycle: ${before[i]}, ${after[i]}"
        XS_RATES+=("$(((after[i] - before[i]) * 1000 / elapsed_ms))")
    done
}

# Client-area size of window $1 as WIDTHxHEIGHT (under sway: of the program's, XS_APP).
client_size()
{
    if [ -n "$XS_SWAY" ]; then
        sway_window "$XS_APP" | jq -r 'select(.id == '"$1"') | "\(.window_rect.width)x\(.window_rect.height)"'
        return
    fi
    xwininfo -id "$1" | awk '/^  Width:/ {w = $2} /^  Height:/ {h = $2} END {print w "x" h}'
}
# True when the program's window (XS_WIN) has the client-area size WIDTHxHEIGHT.
size_is() { [ "$(client_size "$XS_WIN")" = "$1" ]; }
# True when process PID runs BINARY (a full path), itself or under the emulator.
runs_binary()
{
    local exe argv=()
    exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
    [ "$exe" != "$2" ] || return 0
    [[ -n $XS_RUN_EXE && $exe = "$XS_RUN_EXE" ]] || return 1
    mapfile -d '' -t argv <"/proc/$1/cmdline" 2>/dev/null || return 1
    [ "${argv[${#XS_RUN[@]}]:-}" = "$2" ]
}

thread_count() { find "/proc/$1/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# Closes the window as a user does, through the window manager; it asks the program to close.
# Under sway, its kill of the program's container, which asks the program the same.
close_window()
{
    if [ -n "$XS_SWAY" ]; then
        swaymsg "[con_id=$XS_WIN] kill" >/dev/null
    else
        wmctrl -F -c Pelmora
    fi
}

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

# sample_process PID SECONDS INTERVAL OUT: pidstat's view of PID every INTERVAL seconds for
# SECONDS, as rows "t cpu_percent rss_kb threads gui_percent": the CPU use over the interval
# before, in percent of one core, of the whole process and of its first thread (a Qt program's
# GUI thread).
sample_process()
{
    local pid=$1 seconds=$2 interval=$3 out=$4
    need_tools pidstat
    # -H: time stamps in seconds since the epoch; -h: one line a task; -t: each thread too.
    LC_ALL=C pidstat -H -h -u -r -t -p "$pid" "$interval" $((seconds / interval)) 2>/dev/null |
        awk -v pid="$pid" -v step="$interval" '
        function flush() { if (n) printf "%d %.2f %d %d %.2f\n", t - first + step, cpu, rss, threads, gui }
        # Time UID TGID TID %usr %system %guest %wait %CPU CPU minflt/s majflt/s VSZ RSS %MEM Command
        $1 !~ /^[0-9]+$/ { next }
        $3 == pid && $4 == "-" {
            flush()
            if (!n++) first = $1
            t = $1; cpu = $9; rss = $14; threads = 0; gui = 0
            next
        }
        $3 == "-" { threads++; if ($4 == pid) gui = $9 }
        END { flush() }' >"$out"
}

# Summary of a sample_process file: mean CPU of the process and of its GUI thread, RSS
# first/last/min/max and its least-squares slope.
summarise_samples()
{
    awk '{
        n++; t[n] = $1; cpu += $2; r[n] = $3; gui += $5
        if (n == 1 || $3 < lo) lo = $3
        if ($3 > hi) hi = $3
    }
    END {
        if (n < 2) { print "samples=" n; exit 1 }
        for (i = 1; i <= n; i++) { st += t[i]; sr += r[i] }
        mt = st / n; mr = sr / n
        for (i = 1; i <= n; i++) { num += (t[i] - mt) * (r[i] - mr); den += (t[i] - mt) ^ 2 }
        printf "samples=%d cpu_mean_pct=%.2f gui_cpu_mean_pct=%.2f rss_first_kb=%d rss_last_kb=%d rss_min_kb=%d rss_max_kb=%d rss_slope_kb_per_min=%.2f\n",
            n, cpu / n, gui / n, r[1], r[n], lo, hi, 60 * num / den
    }' "$1"
}
