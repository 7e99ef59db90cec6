#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks it: control fields and
# contents, the service unit (systemd-analyze verify), and the maintainer scripts run against a
# scratch root: the service account made, init done on the first install with the files given to
# that account, an upgrade that keeps everything, a removal that keeps the data, a purge that
# does not. Usage: check_package.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "SKIP: the scratch-root install needs root (chown, useradd --root)"; exit 77; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/*.deb)
echo "package: $(basename "$deb")"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tilara ] || fail "Package is $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
[ -n "$(field Version)" ] || fail "no Version"
for dependency in libssl3 libsodium23 libqrencode4 passwd; do
  field Depends | grep -q "$dependency" || fail "Depends lacks $dependency: $(field Depends)"
done

# Contents: the programs and the browser application under /opt/tilara, the system files; none
# of what init makes or the server writes, so that dpkg never replaces or removes it.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./opt/tilara/tilara-server ./opt/tilara/README.md ./opt/tilara/web/login.html \
  ./opt/tilara/web/device.js ./opt/tilara/web/qrcode.js ./lib/systemd/system/tilara.service \
  ./usr/share/applications/tilara.desktop ./usr/share/icons/hicolor/scalable/apps/tilara.svg; do
  grep -qx "$path" <<<"$contents" || fail "the package lacks $path"
done
if grep -E '^\./opt/tilara/(config|database|server\.|ca\.|debug)' <<<"$contents"; then
  fail "the package holds files that belong to the installation"
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
done

# The unit, checked against the extracted tree: a copy whose paths point into it, so that verify
# also finds the program that ExecStart names.
unit="$root/lib/systemd/system/tilara.service"
mkdir -p "$work/unit"
sed "s|/opt/tilara|$root/opt/tilara|g" "$unit" >"$work/unit/tilara.service"
SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$work/unit/tilara.service" \
  >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
if grep -v '^$' "$work/verify.log"; then fail "systemd-analyze verify warned"; fi
for setting in 'User=tilara' 'Restart=on-failure' 'KillSignal=SIGTERM' 'ProtectSystem=strict' \
  'NoNewPrivileges=yes' 'WantedBy=multi-user.target'; do
  grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done
for entry in 'Exec=/opt/tilara/tilara' 'Icon=tilara' 'Type=Application'; do
  grep -qx "$entry" "$root/usr/share/applications/tilara.desktop" || fail "the desktop entry lacks $entry"
done

# A scratch root with an account database of its own.
mkdir -p "$root/etc"
printf 'root:x:0:0:root:/root:/bin/bash\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
printf 'root:*:19000:0:99999:7:::\n' >"$root/etc/shadow"
printf 'root:*::\n' >"$root/etc/gshadow"
export DPKG_ROOT="$root"
dir="$root/opt/tilara"

"$work/control/postinst" configure >"$work/first.log" 2>&1 || { cat "$work/first.log"; fail "postinst"; }
ids=$(awk -F: '$1 == "tilara" { print $3 ":" $4 }' "$root/etc/passwd")
[ -n "$ids" ] || fail "no service account"
[ "${ids%%:*}" -ne 0 ] || fail "the service account is root"
grep -q "демонстрационными учётными записями" "$work/first.log" || { cat "$work/first.log"; fail "init did not run"; }
for path in config/webserver.json config/users.json config/ca.key server.crt server.key ca.crt database debug.txt; do
  [ -e "$dir/$path" ] || fail "init left no $path"
  [ "$(stat -c %u:%g "$dir/$path")" = "$ids" ] || fail "$path belongs to $(stat -c %u:%g "$dir/$path"), not $ids"
done
for path in config/users.json config/ca.key server.key; do
  [ "$(stat -c %a "$dir/$path")" = 600 ] || fail "$path has mode $(stat -c %a "$dir/$path")"
done
[ "$(stat -c %u "$dir/tilara-server")" = 0 ] || fail "the program must stay root's"
[ "$(stat -c %u "$dir")" = 0 ] || fail "the folder must stay root's"

# An upgrade: the scripts run again and change nothing of the installation.
echo '// added by the administrator' >>"$dir/config/users.json"
before=$(cd "$dir" && sha256sum config/* server.* ca.crt)
"$work/control/prerm" upgrade 2.0 >/dev/null
"$work/control/postinst" configure 2.0 >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "postinst on upgrade"; }
[ ! -s "$work/upgrade.log" ] || { cat "$work/upgrade.log"; fail "the upgrade ran init again"; }
[ "$(cd "$dir" && sha256sum config/* server.* ca.crt)" = "$before" ] || fail "the upgrade changed the installation"

# Removal keeps the data; purge removes it and the account.
"$work/control/prerm" remove >/dev/null
"$work/control/postrm" remove >/dev/null
[ "$(cd "$dir" && sha256sum config/* server.* ca.crt)" = "$before" ] || fail "remove touched the data"
"$work/control/postrm" purge >/dev/null
for path in config database server.crt server.key ca.crt debug.txt; do
  [ ! -e "$dir/$path" ] || fail "purge left $path"
done
! grep -q '^tilara:' "$root/etc/passwd" || fail "purge left the account"
echo "package checks passed"
