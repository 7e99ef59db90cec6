#!/usr/bin/env bash
# The headless Windows program under wine, against clients on this Linux machine over loopback
# TLS: init prepares a folder whose path holds Cyrillic letters and a space, the server started
# there serves the login page, logs a demonstration user in, and ends on Ctrl+C.
# Usage: server_under_wine.sh BUILD_DIR (the windows preset's build folder)
set -euo pipefail
build=$1
# shellcheck source=winefolder.sh
. "$(dirname "$0")/winefolder.sh"
folder="$work/Тилара тест"
prepare_folder "$folder" "$build"

child_log="$work/server.log"
wine "$folder/tilara-server.exe" >"$child_log" 2>&1 &
child=$!
for _ in $(seq 1 240); do
  grep -q "https://" "$work/server.log" && break
  kill -0 "$child" 2>/dev/null || fail "the server ended at its start"
  sleep 0.5
done
grep -q "https://127.0.0.1:$port/" "$work/server.log" || fail "the server named no address"

url="https://127.0.0.1:$port"
ca=(--cacert "$folder/ca.crt" --max-time 30 -sS)
page=$(curl "${ca[@]}" --resolve "localhost:$port:127.0.0.1" "https://localhost:$port/") ||
  fail "no login page"
grep -qi "<html" <<<"$page" || fail "the login page is no HTML page"

# A wrong password is refused; the right one opens a session.
curl "${ca[@]}" -D "$work/refused.head" -o /dev/null --data "login=anna&password=wrong-$password" \
  "$url/login" || fail "no answer to a wrong password"
! grep -qi "^Set-Cookie: session=" "$work/refused.head" || fail "a wrong password opened a session"
login_headers "$folder" >"$work/login.head" || fail "no answer to the login"
grep -Eqi "^Set-Cookie: session=[0-9a-f]{32};" "$work/login.head" ||
  { cat "$work/login.head" >&2; fail "the login opened no session"; }

# Ctrl+C (wine turns SIGINT into the console's Ctrl+C) stops the server cleanly.
kill -INT "$child"
child_ends "Ctrl+C"
grep -q "остановка сервера" "$work/server.log" || fail "the server did not say it stopped"
echo "PASS: init, login page, login and Ctrl+C of tilara-server.exe under wine"
