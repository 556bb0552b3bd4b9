#!/usr/bin/env bash
# The program as a user's apt installed it: the package is installed, AppStream finds it by a
# keyword of its metainfo as a software centre searches, and the program on the user's path
# shows its window on a real X server with a window manager, its eleven rows count, and the
# window manager's close ends it with status 0.
# Usage: installed.sh    (in the system it was installed into; scripts/test-installed's)
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/harness.sh"
need_tools dpkg-query xclip appstreamcli

status=$(dpkg-query -W -f='${db:Status-Status} ${Version}' pelmora 2>/dev/null) ||
    fail "dpkg knows no package pelmora"
[ "${status%% *}" = installed ] || fail "pelmora is '$status', not installed"
binary=$(command -v pelmora) || fail "no pelmora on the path: $PATH"
dpkg-query -S "$binary" >/dev/null 2>&1 || fail "$binary comes from no package"

metainfo=$(dpkg-query -L pelmora | grep -m1 '^/usr/share/metainfo/.*\.metainfo\.xml$') ||
    fail "the package installs no metainfo"
id=$(basename "$metainfo" .metainfo.xml)
appstreamcli refresh-cache --force >"$XS_DIR/appstream.log" 2>&1 ||
    fail "appstreamcli refresh-cache: $(cat "$XS_DIR/appstream.log")"
found=$(appstreamcli search latency 2>&1) || fail "appstreamcli search latency: $found"
awk -v id="$id" '$1 == "Identifier:" && $2 == id { found = 1 } END { exit !found }' <<<"$found" ||
    fail "appstreamcli search latency does not find $id: $found"

start_session
start_app "$binary"
await_window 30
cycle_rates 3
close_window || fail "the window manager found no window titled Pelmora to close"
await_exit 15
[ "$XS_STATUS" = 0 ] || fail "exit status $XS_STATUS, not 0 (log: $(cat "$XS_DIR/app.log"))"
note "pelmora ${status#* } ($binary), found by AppStream as $id: shown after $XS_SHOWN_MS ms;" \
    "cycles per second, workers 0-10: ${XS_RATES[*]}; ended $XS_EXIT_MS ms after the close," \
    "status 0"
