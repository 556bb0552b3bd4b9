# RealtimeKit on a system bus of a test's or a benchmark's own, and the launch of a user who
# has no right of their own to raise a thread. Source scripts/lib/harness.sh first, and call
# rtkit_private_bus only inside a private mount namespace (unshare --mount --propagation
# private): what it mounts hides the machine's bus, its polkit rules and /run/dbus, and goes
# with the namespace.
# shellcheck shell=bash disable=SC2034  # RTKIT_ and RTKIT_AS_USER are read by the callers

RTKIT_DAEMON=/usr/libexec/rtkit-daemon
RTKIT_POLKITD=/usr/lib/polkit-1/polkitd
RTKIT_USER=nobody
RTKIT_PID=
RTKIT_BUS_PID=
RTKIT_POLKIT_PID=

# Hides the machine's own and writes the bus's configuration: the usual policy of a system bus,
# with the daemons' own rules, but no activation, so that what is not started here does not
# exist.
rtkit_private_bus()
{
    need_tools dbus-daemon dbus-send setpriv prlimit
    [ -x "$RTKIT_DAEMON" ] || missing_tool "$RTKIT_DAEMON (package rtkit)"
    [ -x "$RTKIT_POLKITD" ] || missing_tool "$RTKIT_POLKITD (package polkitd)"
    local target
    mkdir -p /run/dbus /etc/polkit-1/rules.d
    mount -t tmpfs -o mode=755 pelmora-bus /run/dbus
    mount -t tmpfs -o mode=755 pelmora-rules /etc/polkit-1/rules.d
    # A mount that propagated would hide the machine's own bus from everybody.
    for target in /run/dbus /etc/polkit-1/rules.d; do
        if [ "$(findmnt -n -o PROPAGATION --mountpoint "$target")" != private ]; then
            umount /etc/polkit-1/rules.d /run/dbus
            fail "$target would not be private to this test's mount namespace"
        fi
    done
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
}

rtkit_owned()
{
    dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

rtkit_start_bus()
{
    dbus-daemon --nofork --nopidfile --config-file="$XS_DIR/bus.conf" >"$XS_DIR/bus.log" 2>&1 &
    RTKIT_BUS_PID=$!
    track "$RTKIT_BUS_PID"
    wait_for 20 test -S /run/dbus/system_bus_socket || fail "no bus: $(cat "$XS_DIR/bus.log")"
}

# rtkit_start_polkit YES|NO|STOCK: polkitd, deciding real time for the user as said and
# granting the nice; with no login session here, only a rule can grant the user anything, and
# STOCK writes none: Debian's own policy, as a user over SSH meets it.
rtkit_start_polkit()
{
    [ "$1" = STOCK ] || cat >/etc/polkit-1/rules.d/50-pelmora-test.rules <<EOF
polkit.addRule(function(action, subject) {
    if (subject.user != "$RTKIT_USER")
        return polkit.Result.NOT_HANDLED;
    if (action.id == "org.freedesktop.RealtimeKit1.acquire-high-priority")
        return polkit.Result.YES;
    if (action.id == "org.freedesktop.RealtimeKit1.acquire-real-time")
        return polkit.Result.$1;
    return polkit.Result.NOT_HANDLED;
});
EOF
    [ "$1" = STOCK ] || chmod 644 /etc/polkit-1/rules.d/50-pelmora-test.rules
    # It leaves root for its own user by itself.
    "$RTKIT_POLKITD" --no-debug >"$XS_DIR/polkit.log" 2>&1 &
    RTKIT_POLKIT_PID=$!
    track "$RTKIT_POLKIT_PID"
    wait_for 20 rtkit_owned org.freedesktop.PolicyKit1 ||
        fail "polkitd: $(cat "$XS_DIR/polkit.log")"
}

# rtkit_start_daemon [OPTION...]: its log goes to a pipe, as the daemon would limit its own file
# size to 0.
rtkit_start_daemon()
{
    # --no-limit-resources: the daemon otherwise allows its user 3 processes in all, which
    # another daemon on the machine, or a test's beside it, already has.
    "$RTKIT_DAEMON" --stderr --no-limit-resources "$@" 2> >(cat >"$XS_DIR/rtkit.log") &
    RTKIT_PID=$!
    track "$RTKIT_PID"
    wait_for 20 rtkit_owned org.freedesktop.RealtimeKit1 ||
        fail "rtkit-daemon: $(cat "$XS_DIR/rtkit.log")"
}

# Ends the daemon, polkitd and the bus, so that a later start begins from nothing.
rtkit_stop_all()
{
    end_process "$RTKIT_PID"
    end_process "$RTKIT_POLKIT_PID"
    end_process "$RTKIT_BUS_PID"
    RTKIT_PID=''
    RTKIT_POLKIT_PID=''
    RTKIT_BUS_PID=''
    rm -f /run/dbus/system_bus_socket
}

# The user's launch, in RTKIT_AS_USER: no capability, no rtprio, no nice below 0, a home of its
# own, and only the sanitizers' options of the build under test from this environment.
# rtkit_as_user: once a session runs, its display and cookie come along too.
rtkit_as_user()
{
    local group passed=() name home
    group=$(id -gn "$RTKIT_USER")
    for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
        [ -z "${!name:-}" ] || passed+=("$name=${!name}")
    done
    home=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-rtkit.XXXXXX")
    at_exit rm -rf "$home"
    chown "$RTKIT_USER:$group" "$home"
    if [ -n "${DISPLAY:-}" ]; then
        cp "$XAUTHORITY" "$home/auth"
        chown "$RTKIT_USER:$group" "$home/auth"
        passed+=(DISPLAY="$DISPLAY" XAUTHORITY="$home/auth" QT_QPA_PLATFORM=xcb)
    fi
    RTKIT_AS_USER=(prlimit --rtprio=0:0 --nice=0:0 setpriv --reuid="$RTKIT_USER"
        --regid="$group" --clear-groups --inh-caps=-all env -i PATH=/usr/bin:/bin HOME="$home"
        XDG_RUNTIME_DIR="$home" "${passed[@]}")
}

# rtkit_start_app BINARY: start_app as that user; under an emulator, the user's launch comes
# first and starts the emulator.
rtkit_start_app()
{
    "${RTKIT_AS_USER[@]}" "${XS_RUN[@]}" "$1" >"$XS_DIR/app.log" 2>&1 &
    XS_APP=$!
    XS_APP_STARTED=$(now_ms)
}

# Worker i's name, class, real-time priority and nice, as ps shows them, one a line.
rtkit_levels() { ps -L -o comm=,cls=,rtprio=,ni= -p "$1" | awk '$1 ~ /^pelmora-w/' | sort -V; }
