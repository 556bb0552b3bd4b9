#!/usr/bin/env bash
# Checks of the program's resources. Usage: check-resources.sh CHECK SOURCE_DIR BUILD_DIR
#   windres  the Windows resource script compiles to an object holding the icon group
#   ico      the Windows icon holds exactly 48, 32 and 16 pixels at 4 bits, with a mask
#   desktop  the desktop entry is valid and names the installed program and icon
#   install  cmake --install puts the program, the entry and the hicolor icons in place
set -euo pipefail
check=$1
src=$2
build=$3
res="$src/resources"
work=$(mktemp -d "$build/check-$check.XXXXXX")
source "$(dirname "$0")/../../scripts/lib/harness.sh"
at_exit rm -rf "$work"

case $check in
windres)
    need_tools x86_64-w64-mingw32-windres
    x86_64-w64-mingw32-windres -I "$res" -i "$res/pelmora.rc" -o "$work/pelmora.rc.o"
    # Read the object back as resource text: one group, "IDI_ICON1", and its images.
    x86_64-w64-mingw32-windres -J coff -O rc -i "$work/pelmora.rc.o" -o "$work/back.rc"
    groups=$(grep -c 'RT_GROUP_ICON' "$work/back.rc" || true)
    [ "$groups" = 1 ] || fail "$groups icon groups, not 1"
    grep -q '^"IDI_ICON1" 14 ' "$work/back.rc" || fail "the icon group is not named IDI_ICON1"
    # Elements read "\060\060\020\000", 1, 4, ...: width, height, colours in octal; bits.
    elements=$(sed -nE 's/.*"\\([0-7]+)\\([0-7]+)\\([0-7]+)\\000", 1, ([0-9]+),.*Element.*/\1 \2 \3 \4/p' \
        "$work/back.rc" | while read -r w h c bits; do
        printf '%dx%d:%d@%d\n' "0$w" "0$h" "0$c" "$bits"
    done)
    [ "$elements" = $'48x48:16@4\n32x32:16@4\n16x16:16@4' ] ||
        fail "the group's images are: ${elements//$'\n'/ }"
    [ "$(grep -c 'RT_ICON \*/' "$work/back.rc")" = 3 ] || fail "not exactly three icon images"
    ;;
ico)
    need_tools icotool convert
    listing=$(icotool -l "$res/pelmora.ico" 2>/dev/null | sed -E 's/.*--width=([0-9]+) --height=([0-9]+) --bit-depth=([0-9]+).*/\1x\2@\3/')
    [ "$listing" = $'48x48@4\n32x32@4\n16x16@4' ] || fail "icon entries are: ${listing//$'\n'/ }"
    for index in 1 2 3; do
        icotool -x -i "$index" -o "$work/entry-$index.png" "$res/pelmora.ico" 2>/dev/null
        # A corner lies outside the round drawing: the mask must make it transparent.
        alpha=$(convert "$work/entry-$index.png" -format '%[fx:p{0,0}.a]' info:)
        [ "$alpha" = 0 ] || fail "entry $index has an opaque corner: its mask is missing"
    done
    ;;
desktop)
    need_tools desktop-file-validate
    desktop-file-validate "$res/pelmora.desktop"
    grep -qx 'Exec=pelmora' "$res/pelmora.desktop" || fail "Exec is not the installed program"
    grep -qx 'Icon=pelmora' "$res/pelmora.desktop" || fail "Icon is not the hicolor name"
    ;;
install)
    need_tools identify
    cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
    [ -x "$work/prefix/bin/pelmora" ] || fail "no bin/pelmora"
    [ -f "$work/prefix/share/applications/pelmora.desktop" ] || fail "no desktop entry"
    [ -f "$work/prefix/share/icons/hicolor/scalable/apps/pelmora.svg" ] || fail "no scalable icon"
    for size in 16 32 48; do
        icon="$work/prefix/share/icons/hicolor/${size}x${size}/apps/pelmora.png"
        [ -f "$icon" ] || fail "no ${size}x${size} icon"
        actual=$(identify -format '%wx%h' "$icon")
        [ "$actual" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $actual"
    done
    ;;
*)
    fail "unknown check $check"
    ;;
esac
echo "$check: ok"
