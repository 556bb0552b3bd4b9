#!/usr/bin/env bash
# The real program started by a user with no right of its own to raise its threads (rtprio
# limit 0, nice limit 0, no capability), beside Debian's RealtimeKit on a system bus of this
# test's own: the levels each worker gets, whatever the daemon says or does not say, and the
# window's close ending the program with status 0 every time.
# Usage: realtimekit.sh MODE BINARY
#   granted      the daemon's defaults: RR 20, 19 and 18 for the raised levels
#   lower-max    --max-realtime-priority=10: RR 10, 9 and 8
#   refused      polkit grants the nice but not real time: nice -15, -14 and -13
#   no-service   a bus with no daemon on it: every worker as launched
#   no-bus       no bus at all: every worker as launched
#   silent       the daemon holds its name but never answers: as launched, window in time
#   busy         BINARY is a thread that, once real time, never blocks: the kernel's SIGXCPU
#                ends it, at the soft RLIMIT_RTTIME the layer set within the daemon's
# All of it inside a mount namespace of its own, so that the machine's bus, its polkit rules
# and /run/dbus are never touched; the bus and polkitd are started here, not activated.
set -euo pipefail
mode=$1
binary=$2
if [ "${3:-}" != inside ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "-- SKIP: needs root, for a mount namespace and a system bus of its own" >&2
        exit 77
    fi
    exec unshare --mount --propagation private -- "$0" "$mode" "$binary" inside
fi
source "$(dirname "$0")/../../scripts/lib/harness.sh"

need_tools dbus-daemon dbus-send setpriv prlimit ps
daemon=/usr/libexec/rtkit-daemon
polkitd=/usr/lib/polkit-1/polkitd
[ -x "$daemon" ] || fail "rtkit is not installed"
[ -x "$polkitd" ] || fail "polkitd is not installed"
user=nobody
group=$(id -gn "$user")

# The machine's own stay hidden behind these for as long as the namespace lives.
mkdir -p /run/dbus /etc/polkit-1/rules.d
mount -t tmpfs -o mode=755 pelmora-bus /run/dbus
mount -t tmpfs -o mode=755 pelmora-rules /etc/polkit-1/rules.d

# A system bus of the usual policy, with the daemons' own rules, but no activation: what is not
# started here does not exist.
cat >"$XS_DIR/bus.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
EOF

owned() { dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'; }

start_bus()
{
    dbus-daemon --nofork --nopidfile --config-file="$XS_DIR/bus.conf" >"$XS_DIR/bus.log" 2>&1 &
    track $!
    wait_for 20 test -S /run/dbus/system_bus_socket || fail "no bus: $(cat "$XS_DIR/bus.log")"
}

# polkit decides for the daemon; with no login session here, only a rule can grant the user.
start_polkit()
{
    local realtime=$1
    cat >/etc/polkit-1/rules.d/50-pelmora-test.rules <<EOF
polkit.addRule(function(action, subject) {
    if (subject.user != "$user")
        return polkit.Result.NOT_HANDLED;
    if (action.id == "org.freedesktop.RealtimeKit1.acquire-high-priority")
        return polkit.Result.YES;
    if (action.id == "org.freedesktop.RealtimeKit1.acquire-real-time")
        return polkit.Result.$realtime;
    return polkit.Result.NOT_HANDLED;
});
EOF
    chmod 644 /etc/polkit-1/rules.d/50-pelmora-test.rules
    # It leaves root for its own user by itself.
    "$polkitd" --no-debug \
        >"$XS_DIR/polkit.log" 2>&1 &
    track $!
    wait_for 20 owned org.freedesktop.PolicyKit1 || fail "polkitd: $(cat "$XS_DIR/polkit.log")"
}

# The daemon limits its own file size to 0: its log must go to a pipe, not a file.
start_daemon()
{
    "$daemon" --stderr "$@" 2> >(cat >"$XS_DIR/rtkit.log") &
    RTKIT=$!
    track "$RTKIT"
    wait_for 20 owned org.freedesktop.RealtimeKit1 || fail "rtkit-daemon: $(cat "$XS_DIR/rtkit.log")"
}

case $mode in
granted | busy) start_bus && start_polkit YES && start_daemon ;;
lower-max) start_bus && start_polkit YES && start_daemon --max-realtime-priority=10 ;;
refused) start_bus && start_polkit NO && start_daemon ;;
no-service) start_bus ;;
no-bus) ;;
silent) start_bus && start_polkit YES && start_daemon && kill -STOP "$RTKIT" ;;
*) fail "unknown mode $mode" ;;
esac

# The user's launch: no capability, no rtprio, no nice below 0; only the sanitizers' options
# of the build under test come along.
passed=()
for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    [ -z "${!name:-}" ] || passed+=("$name=${!name}")
done
home=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-rtkit.XXXXXX")
at_exit rm -rf "$home"
chown "$user:$group" "$home"
as_user=(prlimit --rtprio=0:0 --nice=0:0 setpriv --reuid="$user" --regid="$group"
    --clear-groups --inh-caps=-all env -i PATH=/usr/bin:/bin HOME="$home"
    XDG_RUNTIME_DIR="$home" "${passed[@]}")

if [ "$mode" = busy ]; then
    status=0
    timeout -k 2 30 "${as_user[@]}" "$binary" >"$XS_DIR/busy.log" 2>&1 || status=$?
    # 128 + SIGXCPU: the soft limit's signal, before the hard limit's SIGKILL.
    [ "$status" = $((128 + $(kill -l XCPU))) ] ||
        fail "status $status, not SIGXCPU's: $(cat "$XS_DIR/busy.log") (rtkit: $(cat "$XS_DIR/rtkit.log"))"
    note "held busy at real time: $(cat "$XS_DIR/busy.log"); ended by SIGXCPU"
    exit 0
fi

start_session
cp "$XAUTHORITY" "$home/auth"
chown "$user:$group" "$home/auth"
start_app "${as_user[@]}" DISPLAY="$DISPLAY" XAUTHORITY="$home/auth" QT_QPA_PLATFORM=xcb \
    "$binary"
await_window 30

# Worker i's class, real-time priority and nice, as ps shows them.
levels() { ps -L -o comm=,cls=,rtprio=,ni= -p "$XS_APP" | awk '$1 ~ /^pelmora-w/' | sort -V; }
# What each worker must run at here: the order time-critical (0-4), highest (5-7), high (8-9),
# normal (10).
expected()
{
    local i rank
    for i in $(seq 0 10); do
        rank=$((i < 5 ? 0 : i < 8 ? 1 : i < 10 ? 2 : 3))
        case $mode:$rank in
        *:3 | no-*:* | silent:*) echo "pelmora-w$i TS - 0" ;;
        granted:*) echo "pelmora-w$i RR $((20 - rank)) -" ;;
        lower-max:*) echo "pelmora-w$i RR $((10 - rank)) -" ;;
        refused:*) echo "pelmora-w$i TS - $((-15 + rank))" ;;
        esac
    done
}
# Every worker past its start: the level is set before its first wait, and each cycle ends in
# one, so twenty voluntary switches mean it runs under what it keeps.
settled()
{
    local task switches
    [ "$(levels | wc -l)" = 11 ] || return 1
    for task in /proc/"$XS_APP"/task/*; do
        grep -q '^pelmora-w' "$task/comm" 2>/dev/null || continue
        switches=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status")
        [ "${switches:-0}" -ge 20 ] || return 1
    done
}
wait_for 20 settled || fail "the workers did not all start: $(levels)"
levels | awk '{print $1, $2, $3, $4}' >"$XS_DIR/levels"
expected >"$XS_DIR/expected"
diff "$XS_DIR/expected" "$XS_DIR/levels" >"$XS_DIR/difference" ||
    fail "levels differ from what $mode gives (expected, seen):" "$(cat "$XS_DIR/difference")"

close_window || fail "the window manager found no window titled Pelmora to close"
await_exit 15
[ "$XS_STATUS" = 0 ] || fail "exit status $XS_STATUS, not 0 (log: $(cat "$XS_DIR/app.log"))"
note "$mode: shown after $XS_SHOWN_MS ms; workers:" \
    "$(awk '{printf "%s %s %s %s; ", $1, $2, $3, $4}' "$XS_DIR/levels")" \
    "ended $XS_EXIT_MS ms after the close, status 0"
