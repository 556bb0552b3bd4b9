#!/usr/bin/env bash
# The package step (ensure_packages) while another apt holds one of its locks: it waits, then
# goes on; past its bound it gives up. The locks are the system's own, held as apt holds them
# (fcntl), and apt-get is the real one: the stand-in dpkg-query below says that "file" is not
# installed, and the apt-get before the real one adds --no-upgrade, so that the step runs apt
# for real on a package that is installed and so installs nothing. Needs root (status 77).
#
# tests/scripts/apt-lock.sh [CLONE]: tests the scripts of CLONE (default: this clone).
set -euo pipefail
clone=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
[ "$(id -u)" = 0 ] || { echo "SKIP: holding apt's locks needs root"; exit 77; }
dpkg-query -W -f='${db:Status-Status}' file 2>/dev/null | grep -qx installed ||
    { echo "apt-lock: the package file must be installed" >&2; exit 1; }

work=$(mktemp -d)
holder=
cleanup()
{
    [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
echo not-installed
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
[ "$1" = install ] && { shift; set -- install --no-upgrade "$@"; }
exec /usr/bin/apt-get "$@"
EOF
chmod +x "$work/bin/dpkg-query" "$work/bin/apt-get"

source "$clone/tests/scripts/checks.sh"

# hold LOCK SECONDS: holds LOCK as apt does, in the background, until SECONDS have passed.
hold()
{
    python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "a")
fcntl.lockf(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(float(sys.argv[2]))' "$1" "$2" >"$work/held" &
    holder=$!
    until [ -s "$work/held" ]; do sleep 0.1; done
}

# run_case LOCK HELD BOUND: ensure_packages file with LOCK held for HELD seconds and a bound
# of BOUND seconds; sets status, took (in ms) and the log.
run_case()
{
    local lock=$1 held=$2 bound=$3 start
    rm -f "$work/held"
    hold "$lock" "$held"
    start=$(date +%s%3N)
    status=0
    PATH="$work/bin:$PATH" PELMORA_APT_LOCK_WAIT=$bound bash -c \
        'source "$1/scripts/lib/common.sh" && ensure_packages file' sh "$clone" \
        >"$work/log" 2>&1 || status=$?
    took=$(($(date +%s%3N) - start))
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    holder=
}

for lock in /var/lib/apt/lists/lock /var/lib/dpkg/lock-frontend; do
    echo "$lock held for 5 s, bound 120 s"
    run_case "$lock" 5 120
    check "the step succeeded (status $status)" [ "$status" = 0 ]
    check "it waited for the lock (${took} ms)" [ "$took" -ge 4500 ]
    check "it said what it waited for" grep -qiE "wait.*$lock" "$work/log"
    [ $failures = 0 ] || cat "$work/log"

    echo "$lock held for 20 s, bound 3 s"
    run_case "$lock" 20 3
    check "the step gave up (status $status)" [ "$status" != 0 ]
    check "after its bound, not the holder's 20 s (${took} ms)" [ "$took" -lt 15000 ]
    check "but not at once" [ "$took" -ge 2500 ]
done
echo "$failures failed"
[ $failures = 0 ]
