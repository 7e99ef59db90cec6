#!/usr/bin/env bash
# The Windows installer under wine, silent: the first install puts both programs, the prepared
# folder (as `tilara-server init` makes it) and a Start-menu entry in place; a second install
# replaces the programs and keeps the configuration byte for byte; the silent uninstall removes
# the programs, the entry and the folder's service, and keeps the data.
# Usage: installer_under_wine.sh BUILD_DIR (the windows preset's build folder)
set -euo pipefail
build=$1
setup="$build/tilara-setup.exe"
[ -f "$setup" ] || { echo "SKIP: no $setup (Debian's nsis is not installed)"; exit 77; }
# shellcheck source=winefolder.sh
. "$(dirname "$0")/winefolder.sh"
dir="$work/Программы Тилара"
prefix=${WINEPREFIX:-$HOME/.wine}
# NSIS takes /D= and _?= only unquoted, to the end of its command line, and wine quotes every
# argument that holds a space: the Windows path goes in as words that wine joins with spaces.
# `nsis_run PROGRAM OPTION` runs PROGRAM silently with OPTION followed by the folder's path.
nsis_run() {
  local words
  read -ra words <<<"$(winepath -w "$dir")"
  timeout 300 wine "$1" /S "$2${words[0]}" "${words[@]:1}"
}
# In place (_?=), so that it has finished when wine returns.
uninstall() { nsis_run "$dir/uninstall.exe" "_?="; }
on_exit() {
  # The wine prefix outlives the test: no Start-menu entry or uninstall entry may stay in it.
  [ ! -f "$dir/uninstall.exe" ] || uninstall >/dev/null 2>&1
}
shortcut() { find "$prefix/drive_c" -path "*Programs/Тилара/Тилара.lnk" 2>/dev/null | head -n 1; }
[ -z "$(shortcut)" ] || fail "a Start-menu entry of Тилара exists before the install"

mkdir -p "$dir"
nsis_run "$setup" /D= || fail "the first install"
for file in tilara.exe tilara-server.exe uninstall.exe config/webserver.json config/users.json \
    server.crt server.key ca.crt web/login.html; do
  [ -s "$dir/$file" ] || fail "the install left no $file"
done
cmp -s "$build/tilara.exe" "$dir/tilara.exe" || fail "tilara.exe differs from the build's"
[ -n "$(shortcut)" ] || fail "no Start-menu entry"
timeout 120 wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tilara' \
  /v UninstallString >/dev/null 2>&1 || fail "no uninstall entry in the registry"

# An upgrade over a configured folder: the programs are new, the configuration is not touched.
sed -i 's/"BindPort": [0-9]*/"BindPort": 9555/' "$dir/config/webserver.json"
sums=$(cd "$dir" && sha256sum config/webserver.json config/users.json server.key server.crt)
printf 'old' >"$dir/tilara.exe"
nsis_run "$setup" /D= || fail "the second install"
cmp -s "$build/tilara.exe" "$dir/tilara.exe" || fail "the upgrade did not replace tilara.exe"
(cd "$dir" && sha256sum -c --quiet <<<"$sums") || fail "the upgrade changed the configuration"

# A service of the installed folder goes with the programs.
timeout 120 wine "$dir/tilara-server.exe" service install >/dev/null ||
  fail "service install from the installed folder"
uninstall || fail "the uninstall"
! timeout 120 wine reg query 'HKLM\System\CurrentControlSet\Services\Tilara' >/dev/null 2>&1 ||
  fail "the uninstall left the folder's service"
# Run in place, the uninstaller cannot delete itself; the rest of the programs must be gone.
rm -f "$dir/uninstall.exe"
for file in tilara.exe tilara-server.exe; do
  [ ! -e "$dir/$file" ] || fail "the uninstall left $file"
done
[ -z "$(shortcut)" ] || fail "the uninstall left the Start-menu entry"
! timeout 120 wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tilara' \
  >/dev/null 2>&1 || fail "the uninstall left its registry entry"
(cd "$dir" && sha256sum -c --quiet <<<"$sums") || fail "the uninstall did not keep the data"
echo "PASS: install, upgrade and uninstall of tilara-setup.exe under wine"
