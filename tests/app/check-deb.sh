#!/usr/bin/env bash
# The .deb that CPack makes of the build, left in BUILD_DIR/package: its files, its control
# fields, dependencies that cover every library the binary links, Debian's own checks (lintian,
# the AppStream validator, man, hardening-check), and the unpacked program shown on an X
# server, under the name its desktop entry expects, and closed. Nothing is installed into the
# system.
# Usage: check-deb.sh CPACK BUILD_DIR VERSION PACKAGE_VERSION APPSTREAM_ID HARDENED [ARCH]
#   VERSION is the release the tree builds on; PACKAGE_VERSION the package's, which names a
#   snapshot where the tree has unreleased changes.
#   HARDENED is 1 for a build with dpkg-buildflags' flags (the one that is shipped).
#   ARCH is the Debian architecture built for, this machine's by default.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/harness.sh"

cpack=$1
build=$2
version=$3
package_version=$4
appstream_id=$5
hardened=$6
arch=${7:-$(dpkg --print-architecture)}
out="$build/package"
work=$(mktemp -d "$build/check-deb.XXXXXX")
at_exit rm -rf "$work"

need_tools dpkg-deb dpkg-shlibdeps dpkg-parsechangelog dpkg-architecture readelf lintian appstreamcli man \
    hardening-check xprop

rm -rf "$out"
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$work/cpack.log")"
rm -rf "$out/_CPack_Packages"
debs=("$out"/*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no .deb: $(cat "$work/cpack.log")"
[ ${#debs[@]} = 1 ] || fail "cpack made ${#debs[@]} .deb files, not 1"
deb=${debs[0]}
[ "$(basename "$deb")" = "pelmora_${package_version}_$arch.deb" ] ||
    fail "the package is named $(basename "$deb")"
# A snapshot of a later tree than the release, which Debian's order puts after it.
[ "$package_version" = "$version" ] || dpkg --compare-versions "$package_version" gt "$version" ||
    fail "the package's version $package_version does not come after the release $version"

expected=(usr/bin/pelmora usr/share/applications/pelmora.desktop
    usr/share/icons/hicolor/16x16/apps/pelmora.png usr/share/icons/hicolor/32x32/apps/pelmora.png
    usr/share/icons/hicolor/48x48/apps/pelmora.png usr/share/icons/hicolor/scalable/apps/pelmora.svg
    usr/share/man/man1/pelmora.1.gz "usr/share/metainfo/$appstream_id.metainfo.xml"
    usr/share/doc/pelmora/copyright usr/share/doc/pelmora/changelog.gz)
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
[ "$(field Version)" = "$package_version" ] ||
    fail "Version is '$(field Version)', not $package_version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', not $arch"

# Debian's checker: no error and no warning; in the shipped build no informational tag either.
fail_on=error,warning
[ "$hardened" = 1 ] && fail_on+=,info
lintian --fail-on "$fail_on" --display-info "$deb" >"$work/lintian.log" 2>&1 ||
    fail "lintian: $(grep -v 'root privileges' "$work/lintian.log")"
tags=$(grep -E '^[EWIPX]: ' "$work/lintian.log" | paste -sd ';' || true)

dpkg-deb -x "$deb" "$work/root"
binary="$work/root/usr/bin/pelmora"
[ -x "$binary" ] || fail "usr/bin/pelmora is not executable"

if [ "$hardened" = 1 ]; then
    # Control-flow protection is never asked for: bookworm's flags do not give it, and trixie's
    # -fcf-protection marks no binary, as the linker marks one only when every object is, and
    # glibc's start files (crt1.o, crti.o) are not. Branch protection only where the flags give
    # it: trixie's hardening-check asks for AArch64's on every architecture, and bookworm's has
    # no option to skip it.
    skip=(--nocfprotection)
    flags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=$arch dpkg-buildflags --get CXXFLAGS)
    # Read whole: under pipefail, grep -q leaving early can end the help with SIGPIPE.
    usage=$(hardening-check --help 2>&1 || true)
    if [[ $flags != *-mbranch-protection* && $usage == *--nobranchprotection* ]]; then
        skip+=(--nobranchprotection)
    fi
    # Fortify can guard only a call whose buffer's size the compiler knows. Where the only
    # such functions the binary calls are memcpy and memmove with sizes known at run time (the
    # standard library's containers), hardening-check says "only unprotected functions found"
    # whether fortify was on or not: that verdict is then no evidence either way, and the
    # flags' -D_FORTIFY_SOURCE is what holds it.
    hardening-check --verbose "${skip[@]}" "$binary" >"$work/hardening.log" 2>&1 || true
    unprotected=$(sed -n 's/^\tunprotected: //p' "$work/hardening.log" | sort -u | paste -sd ' ')
    if grep -q 'Fortify Source functions: no, only unprotected' "$work/hardening.log" &&
        [[ $unprotected =~ ^(memcpy|memmove)( (memcpy|memmove))?$ ]]; then
        cppflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=$arch dpkg-buildflags --get CPPFLAGS)
        [[ $cppflags == *-D_FORTIFY_SOURCE=* ]] || fail "the flags give no _FORTIFY_SOURCE: $cppflags"
        skip+=(--nofortify)
    fi
    hardening-check "${skip[@]}" "$binary" >"$work/hardening.log" ||
        fail "hardening-check ${skip[*]}: $(cat "$work/hardening.log")"
fi

# The changelog in Debian's form, its latest entry this version.
changelog=$(gzip -dc "$work/root/usr/share/doc/pelmora/changelog.gz" | dpkg-parsechangelog -l - -S Version)
[ "$changelog" = "$version" ] || fail "the changelog's latest entry is '$changelog', not $version"

appstreamcli validate-tree --no-net "$work/root" >"$work/appstream.log" 2>&1 ||
    fail "appstreamcli: $(cat "$work/appstream.log")"
metainfo="$work/root/usr/share/metainfo/$appstream_id.metainfo.xml"
grep -qF '<launchable type="desktop-id">pelmora.desktop</launchable>' "$metainfo" ||
    fail "the metainfo does not launch pelmora.desktop"
grep -qF "<release version=\"$version\"" "$metainfo" || fail "the metainfo has no release $version"

MANWIDTH=80 man --warnings -l "$work/root/usr/share/man/man1/pelmora.1.gz" >"$work/man.txt" \
    2>"$work/man.log" || fail "man cannot render the page: $(cat "$work/man.log")"
[ ! -s "$work/man.log" ] || fail "man warns: $(cat "$work/man.log")"
grep -q "^Pelmora $version " "$work/man.txt" || fail "the manual page does not name version $version"

# Each library the binary needs must come from a package that Depends names.
depends=$(field Depends | tr ',|' '\n' | sed -E 's/\(.*\)//; s/:any//; s/[[:space:]]//g')
[ -n "$depends" ] || fail "the package has no Depends field"
needed=$(readelf -d "$binary" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
grep -q '^libQt[56]Widgets\.so' <<<"$needed" || fail "the binary does not link Qt Widgets: $needed"
# Each is looked up where the loader of the package's architecture looks, as ldd cannot run a
# binary built for another machine; dpkg may have recorded it with or without the /usr prefix
# (merged /usr), so both are asked.
multiarch=$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2>/dev/null) ||
    fail "dpkg knows no architecture $arch"
owner()
{
    local dir
    for dir in "/lib/$multiarch" "/usr/lib/$multiarch" /lib /usr/lib; do
        [ -e "$dir/$1" ] || continue
        dpkg-query -S "$dir/$1" 2>/dev/null && return
    done
    fail "no installed package of $arch holds $1"
}
for lib in $needed; do
    package=$(owner "$lib" | head -n1 | cut -d: -f1)
    grep -qxF "$package" <<<"$depends" ||
        fail "Depends does not name $package (for $lib): $(field Depends)"
done
grep -qx libc6 <<<"$depends" || fail "Depends does not name libc6: $(field Depends)"
# What the README relies on: the pane's font, and the Wayland plugin of the Qt it links.
case $needed in *libQt5*) wayland=qtwayland5 ;; *) wayland=qt6-wayland ;; esac
recommends=$(field Recommends | tr ',' '\n' | tr -d ' ')
for package in fonts-liberation "$wayland" rtkit; do
    grep -qxF "$package" <<<"$recommends" ||
        fail "Recommends does not name $package: $(field Recommends)"
done

start_session
start_app "$binary"
await_window 30
# A desktop ties a window to its entry (and so to its icon) by the X class it reports.
class=$(xprop -id "$XS_WIN" WM_CLASS | sed -nE 's/^WM_CLASS\(STRING\) = "[^"]*", "([^"]*)"$/\1/p')
entry_class=$(sed -n 's/^StartupWMClass=//p' "$work/root/usr/share/applications/pelmora.desktop")
[[ -n $class && $class = "$entry_class" ]] ||
    fail "the window's class is '$class', the desktop entry expects '$entry_class'"
close_window || fail "the window manager found no window titled Pelmora to close"
await_exit 15
[ "$XS_STATUS" = 0 ] || fail "exit status $XS_STATUS, not 0 (log: $(cat "$XS_DIR/app.log"))"
note "$(basename "$deb") in $out: ${#expected[@]} files; Depends: $(field Depends);" \
    "Recommends: $(field Recommends); lintian: ${tags:-no tag}; window class $class;" \
    "unpacked program shown and closed, status 0"
