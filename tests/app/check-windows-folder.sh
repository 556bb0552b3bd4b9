#!/usr/bin/env bash
# The folder a Windows user gets from cmake --install --strip (zipped, from cpack): the
# program, the Qt DLLs and plugins, the compiler's runtime; and every DLL that any of them
# imports is either in the folder or part of Windows itself.
# Usage: check-windows-folder.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d "$build/check-folder.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/checks.sh"

# What Windows 10 and later bring along; api-ms-win-* are its API sets.
system_dlls='advapi32 authz comdlg32 d3d9 d3d11 dwmapi dxgi gdi32 imm32 kernel32 mpr msvcrt
netapi32 ole32 oleaut32 shcore shell32 shlwapi user32 userenv uxtheme version winmm ws2_32
wtsapi32'

cmake --install "$build" --prefix "$work/pelmora" --strip >"$work/install.log"
cd "$work/pelmora"
for file in pelmora.exe Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll platforms/qwindows.dll \
    styles/qwindowsvistastyle.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    [ -f "$file" ] || fail "the folder has no $file"
done
headers=$(x86_64-w64-mingw32-objdump -p pelmora.exe)
grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || fail "pelmora.exe is not a windowed program"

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
done < <(find . -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
echo "folder: $binaries binaries, every import shipped or part of Windows"
