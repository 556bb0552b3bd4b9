#!/usr/bin/env bash
# A launch that would lend its user rights they do not hold (a file capability, setuid root) is
# refused before Qt can load a plugin that the user planted; a plain launch by the same user,
# through the same route, shows that the planted plugin does load.
# Usage: privileged-launch.sh BINARY PLUGIN plain|capability|setuid|setgid environment|beside
# Exits 77 (skipped) where this machine cannot give a copy of a program such rights.
set -euo pipefail

binary=$1
plugin=$2
launch=$3
route=$4

source "$(dirname "$0")/../../scripts/lib/harness.sh"
skip()
{
    echo "SKIP: $*"
    exit 77
}

[ "$(id -u)" = 0 ] || skip "needs root, to give a copy rights and to start it as another user"
# qemu-user is what runs, and it does not pass a file capability or setuid bit of the program
# it loads on to it: there would be nothing for the refusal to refuse.
[[ -z ${XS_RUN[*]} || $launch = plain ]] ||
    skip "under ${XS_RUN[*]}, a $launch copy runs with no rights of its own"
need_tools setcap setpriv timeout
user=nobody
group=$(id -gn "$user") || skip "there is no user $user"

work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-privilege.XXXXXX")
at_exit rm -rf "$work"
chmod 755 "$work"

grant()
{
    case $launch in
    plain) ;;
    capability) setcap cap_sys_nice+ep "$1" ;;
    setuid) chmod 4755 "$1" ;;
    setgid) chgrp root "$1" && chmod 2755 "$1" ;;
    *) fail "unknown launch $launch" ;;
    esac
}
as_user=(setpriv --reuid="$user" --regid="$group" --clear-groups)

# The rights must really come with the launch here: file systems mounted nosuid, or a bounding
# set without CAP_SYS_NICE, would make every row below pass for the wrong reason.
cp /usr/bin/grep "$work/probe"
grant "$work/probe"
status=$("${as_user[@]}" "$work/probe" -E '^(Uid|Gid|CapEff):' /proc/self/status 2>&1 || true)
case $launch in
capability) grep -Eq '^CapEff:.*[1-9a-f]' <<<"$status" ||
    skip "a file capability gives $user nothing here: $status" ;;
setuid) grep -Eq '^Uid:[[:space:]]+[0-9]+[[:space:]]+0[[:space:]]' <<<"$status" ||
    skip "a setuid root copy does not run as root here: $status" ;;
setgid) grep -Eq '^Gid:[[:space:]]+[0-9]+[[:space:]]+0[[:space:]]' <<<"$status" ||
    skip "a setgid root copy does not run in group root here: $status" ;;
esac

mkdir -p "$work/bin" "$work/plugins/platformthemes"
cp "$binary" "$work/bin/pelmora"
grant "$work/bin/pelmora"
case $route in
environment)
    cp "$plugin" "$work/plugins/platformthemes/"
    settings=(QT_PLUGIN_PATH="$work/plugins" QT_QPA_PLATFORMTHEME=planted)
    arguments=()
    ;;
beside)
    # Qt looks for plugins beside the executable too; the choice is made on the command line.
    mkdir "$work/bin/platformthemes"
    cp "$plugin" "$work/bin/platformthemes/"
    settings=()
    arguments=(-platformtheme planted)
    ;;
*) fail "unknown route $route" ;;
esac

# Only what this run needs, and the sanitizers' options of the build under test.
passed=()
for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    [ -z "${!name:-}" ] || passed+=("$name=${!name}")
done
status=0
timeout -k 2 20 "${as_user[@]}" env -i PATH=/usr/bin:/bin HOME=/nonexistent \
    QT_QPA_PLATFORM=offscreen "${passed[@]}" "${settings[@]}" "${XS_RUN[@]}" "$work/bin/pelmora" "${arguments[@]}" \
    >"$work/out" 2>"$work/err" || status=$?
said=$(cat "$work/out" "$work/err")

if [ "$launch" = plain ]; then
    if [ "$status" != 97 ] || ! grep -q '^planted plugin code ran$' "$work/err"; then
        fail "the planted plugin did not run through the $route route (status $status): $said"
    fi
    echo "-- plain launch by $user, $route route: the planted plugin ran"
    exit 0
fi
! grep -q 'planted plugin code ran' "$work/err" || fail "the planted plugin ran with $launch: $said"
[[ $status != 124 && $status != 137 ]] || fail "the $launch copy started: $said"
[ "$status" = 1 ] || fail "refused with status $status, not 1: $said"
line=$(grep '^pelmora: ' "$work/err" || true)
[ -n "$line" ] || fail "no line from pelmora saying why it will not start: $said"
[ "$(wc -l <<<"$line")" = 1 ] || fail "more than one line from pelmora: $line"
[[ $line == *setuid* && $line == *capabilit* ]] || fail "the line names no cause: $line"
[[ $line == *rtprio* && $line == *chrt* ]] ||
    fail "the line does not say how to grant real-time scheduling: $line"
echo "-- $launch launch by $user, $route route: status $status, $line"
