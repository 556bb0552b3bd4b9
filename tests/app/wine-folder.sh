#!/usr/bin/env bash
# Runs the Windows program as a user has it: the folder that cmake --install --strip makes
# (what cpack zips), alone (no WINEPATH, so nothing outside it is found), in a wine prefix of
# its own. The prefix maps "Courier New", which a fresh one lacks, to its metric twin
# Liberation Mono, as fontconfig does on Linux; without it wine falls back to a proportional
# font.
# Usage: wine-folder.sh BUILD_DIR WINEPREFIX [ARGUMENTS...]
set -euo pipefail
build=$1
export WINEPREFIX=$2
shift 2
export WINEDEBUG=-all
# No Mono or Gecko installers on a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset WINEPATH

source "$(dirname "$0")/../../scripts/lib/wineprefix.sh"
DISPLAY='' make_prefix wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Courier New' \
    /t REG_SZ /d 'Liberation Mono' /f >/dev/null
folder="$WINEPREFIX/drive_c/pelmora"
cmake --install "$build" --prefix "$folder" --strip >/dev/null
exec wine "$folder/pelmora.exe" "$@"
