#!/usr/bin/env bash
# The folder a Windows user gets from cmake --install --strip (zipped, from cpack): the
# program with its one resource, the Qt DLLs and plugins, the compiler's runtime, the licences
# of all of them; every DLL that any of them imports is either in the folder or part of
# Windows itself, and every binary has ASLR and DEP.
# Usage: check-windows-folder.sh BUILD_DIR SOURCE_DIR PACKAGE_VERSION
set -euo pipefail
build=$1
src=$2
version=$3
source "$(dirname "$0")/../../scripts/lib/harness.sh"
work=$(mktemp -d "$build/check-folder.XXXXXX")
at_exit rm -rf "$work"

# What Windows 10 and later bring along; api-ms-win-* are its API sets. Qt 6.8 added d3d12
# (its Direct3D 12 renderer), dwrite and setupapi.
system_dlls='advapi32 authz comdlg32 d3d9 d3d11 d3d12 dwmapi dwrite dxgi gdi32 imm32 kernel32
mpr msvcrt netapi32 ole32 oleaut32 setupapi shcore shell32 shlwapi user32 userenv uxtheme
version winmm ws2_32 wtsapi32'

cmake --install "$build" --prefix "$work/pelmora" --strip >"$work/install.log"
cd "$work/pelmora"
for file in pelmora.exe Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll platforms/qwindows.dll \
    styles/qmodernwindowsstyle.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    [ -f "$file" ] || fail "the folder has no $file"
done
headers=$(x86_64-w64-mingw32-objdump -p pelmora.exe)
grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || fail "pelmora.exe is not a windowed program"
# The program's one resource is its icon group (with its three images): no version, no manifest.
resources=$(x86_64-w64-mingw32-windres -i pelmora.exe -O rc | sed -nE 's|^(\S+) ([0-9]+) /\* (RT_\w+) \*/$|\1 \3|p')
[ "$(sort <<<"$resources" | tr '\n' ' ')" = '"IDI_ICON1" RT_GROUP_ICON 1 RT_ICON 2 RT_ICON 3 RT_ICON ' ] ||
    fail "pelmora.exe's resources are: ${resources//$'\n'/, }"

# Pelmora's licence, and for everything else a notice of its licence and source.
cmp -s LICENSE.txt "$src/LICENSE" || fail "LICENSE.txt is not Pelmora's LICENSE"
notices=THIRD-PARTY-NOTICES.txt
[ -f "$notices" ] || fail "the folder has no $notices"
# The version of the package it comes with (a snapshot's 1.0.0+git...), not the release it
# builds on, and the DLLs' own.
title="Pelmora $version for Windows: what this folder holds besides Pelmora"
[ "$(sed -n 1p "$notices")" = "$title" ] ||
    fail "$notices begins '$(sed -n 1p "$notices")', not '$title'"
[ "$(sed -n 2p "$notices")" = "$(tr -c '\n' = <<<"$title")" ] ||
    fail "$notices's title is not underlined to its length"
qt_version=$(grep -a -o -m1 -E 'Qt [0-9]+\.[0-9]+\.[0-9]+' Qt6Core.dll | head -n 1) || true
grep -qx "$qt_version" "$notices" || fail "$notices names no '$qt_version', the version in Qt6Core.dll"
# Each DLL the folder ships is named there, and no other: a plugin renamed by a new Qt (6.7's
# modern style) must not leave the notices naming what is not shipped.
shipped=$(find . -name '*.dll' -printf '%P\n' | LC_ALL=C sort | paste -sd ' ')
named=$(grep -oE '[A-Za-z0-9_+/.-]+\.dll' "$notices" | LC_ALL=C sort -u | paste -sd ' ')
[ "$shipped" = "$named" ] || fail "the folder ships $shipped; $notices names $named"
for file in LGPL-3.0-only.txt GPL-3.0-only.txt qt6-base.copyright.txt; do
    [ -s "licenses/$file" ] || fail "the folder has no licenses/$file"
done
grep -q 'GNU LESSER GENERAL PUBLIC LICENSE' licenses/LGPL-3.0-only.txt || fail "no LGPL-3.0 text"
grep -q 'Version 3, 29 June 2007' licenses/GPL-3.0-only.txt || fail "no GPL-3.0 text"
grep -q "^Source: Debian's source package qt6-base, version [^ ]" "$notices" ||
    fail "$notices does not name the Qt source the DLLs were built from"
grep -q '^Configured with: cmake .*-DBUILD_SHARED_LIBS=ON' "$notices" ||
    fail "$notices does not give Qt's configure options"
grep -q 'scripts/build-qt-windows' "$notices" || fail "$notices does not say how to rebuild Qt"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    licence=$(awk -v dll="$dll" '$0 == dll {found = 1; next} found && /^  licence: / {print $2; exit}
        /^$/ {found = 0}' "$notices")
    [[ -n $licence && -s $licence ]] || fail "$notices names no licence file for $dll"
done
grep -q 'GCC RUNTIME LIBRARY EXCEPTION' licenses/*.copyright.txt ||
    fail "the folder lacks the GCC Runtime Library Exception"
grep -q 'winpthreads' licenses/*.copyright.txt || fail "the folder lacks winpthreads' notice"

# What the notices say the strip did to the DLLs of others, against an install without it: the
# debugging sections went, and every other section is the same bytes.
cmake --install "$build" --prefix "$work/built" >"$work/install-built.log"
sections() { x86_64-w64-mingw32-objdump -h "$1" | awk '$1 ~ /^[0-9]+$/ { print $2 }'; }
section() { x86_64-w64-mingw32-objcopy -O binary -j "$2" "$1" "$3"; }
stripped=0
while IFS= read -r -d '' dll; do
    built="$work/built/${dll#./}"
    kept=$(sections "$dll")
    ! grep -q '^\.debug' <<<"$kept" || fail "${dll#./} keeps debugging sections"
    [ "$(sections "$built" | grep -v '^\.debug')" = "$kept" ] ||
        fail "the strip of ${dll#./} took more than its debugging sections: $(sections "$built" |
            paste -sd ' ') became $(paste -sd ' ' <<<"$kept")"
    [ "$(stat -c %s "$dll")" -lt "$(stat -c %s "$built")" ] || fail "${dll#./} was not stripped"
    for name in $kept; do
        section "$dll" "$name" "$work/shipped.section"
        section "$built" "$name" "$work/built.section"
        cmp -s "$work/shipped.section" "$work/built.section" ||
            fail "the strip of ${dll#./} changed its section $name"
    done
    stripped=$((stripped + 1))
done < <(find . -type f -iname '*.dll' -print0)
[ "$stripped" = 8 ] || fail "$stripped DLLs in the folder, not 8"

shipped=$(find . -maxdepth 1 -iname '*.dll' -printf '%f\n' | tr '[:upper:]' '[:lower:]')
binaries=0
while IFS= read -r -d '' binary; do
    binaries=$((binaries + 1))
    while IFS= read -r dll; do
        name=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
        case $name in api-ms-win-*) continue ;; esac
        grep -qxF "$name" <<<"$shipped" && continue
        grep -qw "${name%.dll}" <<<"$system_dlls" && continue
        fail "${binary#./} imports $dll, which is neither shipped nor part of Windows"
    done < <(x86_64-w64-mingw32-objdump -p "$binary" | sed -n 's/^\s*DLL Name: //p')
    # Loaded anywhere in the 64-bit address space, and never run from data pages.
    flags=$(x86_64-w64-mingw32-objdump -p "$binary" | sed -n '/^DllCharacteristics/,/^SizeOf/p')
    for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
        grep -qw "$flag" <<<"$flags" || fail "${binary#./} lacks $flag"
    done
done < <(find . -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
echo "folder: $binaries binaries, every import shipped or part of Windows, all with ASLR and DEP;" \
    "$stripped DLLs stripped of their debugging sections alone; licences and notices for all"
