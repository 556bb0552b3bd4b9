#!/usr/bin/env bash
# A run of the build scripts ends everything it started, whatever signal ends it, and the next
# run recovers by itself: scripts/test-windows in the suite (with a wine server that stays, in a
# session of its own, and wine's services that take what descriptors they are given),
# scripts/test-arm64 in a suite that starts what leaves the process group (as sway, run as
# nobody, and the loads do), scripts/build-arm64-root making its root. Each is sent a SIGKILL to
# its process group, or a SIGTERM, SIGINT or SIGHUP to the script alone, mid-way; what is left
# of it is counted in a PID namespace of the case's own, in which the case's shell is the first
# process: every process the run started stays in it, whatever session or parent it moves to,
# and nothing else is there. The tools are the stand-ins first on PATH, as root in a private
# mount namespace; without root this is skipped (status 77).
#
# tests/scripts/killed-runs.sh [CLONE]: tests the scripts of CLONE (default: this clone).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

bound=30 # seconds: only keeps a case from hanging
source "$here/checks.sh"
# until SECONDS COMMAND...: true once COMMAND is, false after SECONDS.
until_true()
{
    local tries=$(($1 * 20))
    shift
    until "$@"; do
        tries=$((tries - 1))
        [ $tries -gt 0 ] || return 1
        sleep 0.05
    done
}

declare -A pids=() statuses=()
# start NAME: the script in a process group of its own, as a terminal's job is (job control,
# also so that it does not start with SIGINT ignored, as a job without would).
start()
{
    set -m
    env "${run[@]}" "${command[@]}" </dev/null >"$dir/$1.out" 2>"$dir/$1.err" &
    pids[$1]=$!
    set +m
}
ended() { ! kill -0 "${pids[$1]}" 2>/dev/null; }
finish() # NAME: waits for it; its status in statuses[NAME]
{
    local status=0
    until_true "$bound" ended "$1" || kill -KILL -- "-${pids[$1]}" 2>/dev/null || true
    { wait "${pids[$1]}"; } 2>/dev/null || status=$?
    statuses[$1]=$status
}
said() # NAME: what the run printed, for a check that failed
{
    echo "  run $1 ended ${statuses[$1]:-not}; it printed:"
    sed 's/^/    /' "$dir/$1.err" | tail -n 12
}
# What runs in this namespace but this shell, its subshells and pipelines, and zombies.
left()
{
    ps -e -o pid=,stat=,args= | awk -v self="$(ps -o args= -p 1)" '
        { pid = $1; stat = $2; line = $0; sub(/^ *[0-9]+ +[^ ]+ +/, "", line) }
        pid != 1 && stat !~ /^Z/ && line != self && line !~ /^(ps|awk) /'
}
none() { [ -z "$(left)" ]; }
nothing_left()
{
    until_true 5 none && return 0
    left >"$dir/left"
    sed 's/^/    left: /' "$dir/left"
    return 1
}
not_said() { ! grep -q -- "$2" "$dir/$1.err"; }
# Nobody holds the lock beside ENTRY.
free() { flock -n -x "$1.lock" true; }
midway() # WHAT COMMAND...: waits for the run to get there
{
    local what=$1
    shift
    until_true "$bound" "$@" && return 0
    echo "  NOT OK: the run never got to $what"
    failures=$((failures + 1))
    said first
    return 1
}
suite_started() { [ -s "$STAND_IN_DIR/suite" ]; }
root_started() { [ -s "$STAND_IN_DIR/builds" ]; }

# The one case: the run started, SIGNAL sent mid-way (KILL: to its group, else to the script),
# what it leaves, then a run after it.
the_case()
{
    local signal=$1 status
    start first
    case $script in
    build-arm64-root) midway "the making of the root" root_started || return 0 ;;
    *) midway "the suite" suite_started || return 0 ;;
    esac
    if [ "$signal" = KILL ]; then
        disown "${pids[first]}"
        kill -KILL -- "-${pids[first]}"
        until_true "$bound" ended first
        statuses[first]=killed
    else
        kill -s "$signal" "${pids[first]}"
        finish first
        status=$((128 + $(kill -l "$signal")))
        check "it ends $status, for SIG$signal" [ "${statuses[first]}" = "$status" ] ||
            said first
        # The suite's processes end on the signal itself; what mmdebstrap runs under unshare
        # --fork (which blocks SIGINT and SIGTERM) is killed once its time is up.
        if [ "$script" != build-arm64-root ]; then
            check "all of it ended on the signal, none had to be killed" \
                not_said first "killing the"
        fi
    fi
    check "nothing of it runs on" nothing_left
    if [ "$given_back" = 1 ] && [ "$signal" != KILL ]; then
        check "what it made in the clone is its user's again ($(root_owned | paste -sd ' '))" \
            [ -z "$(root_owned)" ] || said first
    fi
    for lock in "${locks[@]}" "$PELMORA_CACHE"/*.lock; do
        lock=${lock%.lock}
        [ -e "$lock.lock" ] || continue
        check "it holds ${lock##*/}.lock no more" free "$lock"
    done
    rm -f "$STAND_IN_DIR/gate" "$STAND_IN_DIR/suite-gate"
    start again
    finish again
    check "a run after it ends 0" [ "${statuses[again]}" = 0 ] || said again
    check "nothing of that one runs on" nothing_left
    check "nothing is left in TMPDIR ($(find "$TMPDIR" -mindepth 1 -maxdepth 1 | paste -sd ' '))" \
        [ -z "$(find "$TMPDIR" -mindepth 1 -maxdepth 1)" ]
}

root_owned() { find "$copy" -xdev -uid 0 | head -n 5; }

run_case() # SCRIPT SIGNAL CLONE
{
    script=$1
    given_back=0
    dir=$(mktemp -d)
    trap 'rm -rf --one-file-system "$dir"' EXIT
    chmod 755 "$dir"
    export STAND_IN_DIR="$dir/stand-in" TMPDIR="$dir/tmp" PELMORA_CACHE="$dir/cache"
    mkdir -p "$STAND_IN_DIR" "$TMPDIR"
    # A copy of the scripts: test-windows builds and makes its wine prefix in the clone.
    copy=$dir/clone
    mkdir -p "$copy/cmake"
    cp -a "$3/scripts" "$copy/"
    cp "$3/cmake/mingw-w64.cmake" "$copy/cmake/"
    run=(PATH="$here/stand-ins:$PATH" PELMORA_STOP_WAIT=2)
    locks=()
    case $script in
    test-windows)
        touch "$STAND_IN_DIR/suite-gate"
        # cmake --preset makes it.
        mkdir -p "$copy/build/windows"
        # The root it runs in, entered by the chroot stand-in, which runs the inner half here,
        # and a Qt of its own, bound in.
        local root=$dir/root qt=$dir/qt
        mkdir -p "$root/usr/bin" "$root/dev" "$root/proc" "$root/sys" "$root/etc" \
            "$qt/lib/cmake/Qt6"
        install -m 755 /dev/null "$root/usr/bin/x86_64-w64-mingw32-g++-posix"
        echo 13.0 >"$root/etc/debian_version"
        touch "$qt/lib/cmake/Qt6/qt.toolchain.cmake"
        run+=(STAND_IN_CHROOT_RUN=1 PELMORA_WINDOWS_ROOT="$root" PELMORA_QT_WINDOWS="$qt")
        # As through sudo, in a clone of nobody's: what the run makes there (the prefix's lock)
        # must be nobody's again however a signal ends it, but by SIGKILL.
        chown -R 65534:65534 "$copy"
        run+=(SUDO_UID=65534 SUDO_GID=65534 STAND_IN_CHOWN_PAUSE=0.5)
        given_back=1
        command=("$copy/scripts/test-windows")
        locks=("$copy/build/windows/wineprefix" "$root")
        ;;
    test-arm64)
        local root=$dir/root
        mkdir -p "$root/usr/bin" "$root/dev" "$root/proc" "$root/sys"
        install -m 755 /dev/null "$root/usr/bin/qemu-aarch64-static"
        # What the suite starts: a process in a session of its own, as nobody (sway), one in a
        # process group of its own (a load), and a plain child; started in the background, they
        # ignore SIGINT, and on one the suite ends them, as the harness's cleanup does.
        cat >"$dir/suite" <<'EOF'
#!/usr/bin/env bash
trap 'kill -TERM $(jobs -p); exit 130' INT
setsid setpriv --reuid=nobody --regid=nogroup --clear-groups sleep 300 &
setsid sleep 301 &
sleep 302 &
echo started >>"$STAND_IN_DIR/suite"
while [ -e "$STAND_IN_DIR/suite-gate" ]; do sleep 0.05; done
EOF
        chmod 755 "$dir/suite"
        touch "$STAND_IN_DIR/suite-gate"
        run+=(STAND_IN_CHROOT_RUN=1 PELMORA_ARM64_ROOT="$root")
        command=("$copy/scripts/test-arm64" "$dir/suite")
        locks=("$root")
        ;;
    build-arm64-root)
        touch "$STAND_IN_DIR/gate"
        command=("$copy/scripts/build-arm64-root")
        ;;
    esac
    echo "== $script, SIG$2$([ "$2" != KILL ] || echo ' to its process group')"
    the_case "$2"
    return $((failures > 0))
}

if [ "${1:-}" = --case ]; then
    shift
    run_case "$@"
    exit
fi

clone=$(cd "${1:-$here/../..}" && pwd)
if [ "$(id -u)" != 0 ]; then
    echo "SKIP: needs root, for the namespaces the runs and the cases are in"
    exit 77
fi
unset SUDO_UID SUDO_GID SUDO_USER PELMORA_ARM64_ROOT PELMORA_QT_WINDOWS PELMORA_WINDOWS_ROOT
failed=()
for script in test-windows test-arm64 build-arm64-root; do
    for signal in KILL TERM INT HUP; do
        unshare --pid --fork --kill-child --mount-proc -- "$0" --case "$script" "$signal" \
            "$clone" || failed+=("$script, SIG$signal")
    done
done
if [ ${#failed[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${failed[@]}"
    exit 1
fi
