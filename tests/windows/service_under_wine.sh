#!/usr/bin/env bash
# tilara-server.exe as a Windows service under wine: `service install` registers it to start at
# boot with its own path, the service control manager starts it (the server then serves over
# TLS) and stops it cleanly, `service remove` deletes the entry; each command refuses what makes
# no sense (a second install, removing what is not there, `service run` from a console).
# Usage: service_under_wine.sh BUILD_DIR (the windows preset's build folder)
set -euo pipefail
build=$1
installed=0
# shellcheck source=winefolder.sh
. "$(dirname "$0")/winefolder.sh"
folder="$work/Тилара служба"
server="$folder/tilara-server.exe"
on_exit() {
  # The wine prefix outlives the test: no service entry may stay behind in it.
  [ "$installed" = 0 ] || timeout 120 wine "$server" service remove >/dev/null 2>&1
}

prepare_folder "$folder" "$build"
# Wine starts the services marked for boot whenever its server starts afresh, which it does after
# the last wine process has ended: a console kept waiting on its input holds it up until the script ends,
# so that a stopped service stays stopped.
mkfifo "$work/keep"
wine cmd <"$work/keep" >/dev/null 2>&1 &
child=$!
exec 9>"$work/keep"
key='HKLM\System\CurrentControlSet\Services\Tilara'
state() { timeout 120 wine sc query Tilara 2>/dev/null | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
page() { curl --cacert "$folder/ca.crt" --max-time 10 -sS "https://127.0.0.1:$port/"; }

timeout 120 wine "$server" service run >"$work/run.log" 2>&1 && fail "service run worked from a console"
grep -q "диспетчер служб" "$work/run.log" || { cat "$work/run.log" >&2; fail "service run said nothing"; }

timeout 120 wine "$server" service install >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "service install"; }
installed=1
entry=$(timeout 120 wine reg query "$key" 2>/dev/null | tr -d '\r') || fail "install made no entry"
grep -Eq 'ImagePath +REG_(EXPAND_)?SZ +"[^"]*tilara-server\.exe" service run$' <<<"$entry" ||
  { echo "$entry" >&2; fail "the entry does not run this program's service"; }
grep -Eq 'Start +REG_DWORD +0x2$' <<<"$entry" || { echo "$entry" >&2; fail "no start at boot"; }
timeout 120 wine "$server" service install >"$work/again.log" 2>&1 && fail "a second install worked"
grep -q "уже установлена" "$work/again.log" || { cat "$work/again.log" >&2; fail "no reason given"; }

timeout 120 wine sc start Tilara >/dev/null 2>&1 || fail "the service control manager cannot start it"
served=0
for _ in $(seq 1 120); do
  if page 2>/dev/null | grep -qi "<html"; then served=1; break; fi
  sleep 1
done
[ "$served" = 1 ] || fail "the service serves no login page (state: $(state))"
[ "$(state)" = RUNNING ] || fail "the service is not reported running"
timeout 120 wine sc stop Tilara >/dev/null 2>&1 || fail "the service control manager cannot stop it"
for _ in $(seq 1 60); do
  [ "$(state)" = STOPPED ] && break
  sleep 1
done
[ "$(state)" = STOPPED ] || fail "the service did not stop"
exit_code=$(timeout 120 wine sc query Tilara | tr -d '\r' | sed -n 's/^ *WIN32_EXIT_CODE *: *\([0-9]*\).*/\1/p')
[ "$exit_code" = 0 ] || fail "the service stopped with code $exit_code"
! page >/dev/null 2>&1 || fail "the server still serves after the stop"

timeout 120 wine "$server" service remove >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log" >&2; fail "service remove"; }
installed=0
! timeout 120 wine reg query "$key" >/dev/null 2>&1 || fail "remove left the entry"
timeout 120 wine "$server" service remove >"$work/none.log" 2>&1 && fail "a second remove worked"
grep -q "не установлена" "$work/none.log" || { cat "$work/none.log" >&2; fail "no reason given"; }
echo "PASS: service install, start, serving, stop, remove of tilara-server.exe under wine"
