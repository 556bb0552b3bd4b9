#!/usr/bin/env bash
# The .deb that CPack makes of the build: its files, its control fields, dependencies that
# cover every library the binary links, and the unpacked program shown and closed on an X
# server. Nothing is installed into the system.
# Usage: check-deb.sh CPACK BUILD_DIR VERSION
set -euo pipefail
source "$(dirname "$0")/xsession.sh"

cpack=$1
build=$2
version=$3
work=$(mktemp -d "$build/check-deb.XXXXXX")
trap 'xs_cleanup; rm -rf "$work"' EXIT

need_tools dpkg-deb dpkg-shlibdeps readelf ldd

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$work/cpack.log")"
debs=("$work"/out/*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no .deb: $(cat "$work/cpack.log")"
[ ${#debs[@]} = 1 ] || fail "cpack made ${#debs[@]} .deb files, not 1"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "pelmora_${version}_$arch.deb" ] || fail "the package is named $(basename "$deb")"

expected=(usr/bin/pelmora usr/share/applications/pelmora.desktop
    usr/share/icons/hicolor/16x16/apps/pelmora.png usr/share/icons/hicolor/32x32/apps/pelmora.png
    usr/share/icons/hicolor/48x48/apps/pelmora.png usr/share/icons/hicolor/scalable/apps/pelmora.svg)
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}')
for file in "${expected[@]}"; do
    grep -qxF "$file" <<<"$files" || fail "the package lacks $file"
done
# Anything else is an install rule leaking into the package (headers, test helpers, ...).
unexpected=$(grep -vxF -f <(printf '%s\n' "${expected[@]}") <<<"$files" || true)
[ -z "$unexpected" ] || fail "the package holds unexpected files: ${unexpected//$'\n'/ }"

dpkg-deb -I "$deb" >/dev/null || fail "dpkg-deb cannot read the control data"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pelmora ] || fail "Package is '$(field Package)', not pelmora"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', not $arch"

dpkg-deb -x "$deb" "$work/root"
binary="$work/root/usr/bin/pelmora"
[ -x "$binary" ] || fail "usr/bin/pelmora is not executable"

# Each library the binary needs must come from a package that Depends names.
depends=$(field Depends | tr ',|' '\n' | sed -E 's/\(.*\)//; s/:any//; s/[[:space:]]//g')
[ -n "$depends" ] || fail "the package has no Depends field"
needed=$(readelf -d "$binary" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
grep -q '^libQt[56]Widgets\.so' <<<"$needed" || fail "the binary does not link Qt Widgets: $needed"
# A library's path as the loader resolves it may differ from the one dpkg recorded only by
# the /usr prefix (merged /usr), so both are asked.
owner()
{
    local path
    path=$(ldd "$binary" | awk -v lib="$1" '$1 == lib {print $3}')
    [[ -n $path && $path != not ]] || fail "$1 is not found on this system"
    dpkg-query -S "$path" 2>/dev/null || dpkg-query -S "${path#/usr}" 2>/dev/null ||
        dpkg-query -S "/usr$path" 2>/dev/null || fail "no installed package holds $path"
}
for lib in $needed; do
    package=$(owner "$lib" | head -n1 | cut -d: -f1)
    grep -qxF "$package" <<<"$depends" ||
        fail "Depends does not name $package (for $lib): $(field Depends)"
done
grep -qx libc6 <<<"$depends" || fail "Depends does not name libc6: $(field Depends)"

start_session
start_app "$binary"
await_window 30
close_window || fail "the window manager found no window titled Pelmora to close"
await_exit 15
[ "$XS_STATUS" = 0 ] || fail "exit status $XS_STATUS, not 0 (log: $(cat "$XS_DIR/app.log"))"
note "$(basename "$deb"): ${#expected[@]} files; Depends: $(field Depends);" \
    "unpacked program shown and closed, status 0"
