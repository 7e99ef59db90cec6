#!/usr/bin/env bash
# The headless Windows program under wine, against clients on this Linux machine over loopback
# TLS: init prepares a folder whose path holds Cyrillic letters and a space, the server started
# there serves the login page, logs a demonstration user in, and ends on Ctrl+C.
# Usage: server_under_wine.sh BUILD_DIR (the windows preset's build folder)
set -euo pipefail
build=$1
command -v wine >/dev/null || { echo "SKIP: wine is not installed"; exit 77; }
export WINEDEBUG=${WINEDEBUG:--all}
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill "$server_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/server.log" ] && sed 's/^/  server: /' "$work/server.log" >&2
  exit 1
}

folder="$work/Тилара тест"
mkdir -p "$folder"
cp "$build/tilara-server.exe" "$folder/"

timeout 300 wine "$folder/tilara-server.exe" init >"$work/init.log" 2>&1 ||
  { cat "$work/init.log" >&2; fail "init"; }
for file in config/webserver.json config/users.json server.crt server.key ca.crt web/login.html; do
  [ -s "$folder/$file" ] || fail "init made no $file"
done
password=$(sed -n 's/^  anna \/ \(.*\)$/\1/p' "$work/init.log" | tr -d '\r')
[ -n "$password" ] || fail "init showed no password for anna"

# A port of loopback that nothing listens on now.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i -e "s/\"BindAddress\": \"[^\"]*\"/\"BindAddress\": \"127.0.0.1\"/" \
  -e "s/\"BindPort\": [0-9]*/\"BindPort\": $port/" "$folder/config/webserver.json"

wine "$folder/tilara-server.exe" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 240); do
  grep -q "https://" "$work/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended at its start"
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
curl "${ca[@]}" -D "$work/login.head" -o /dev/null --data-urlencode "login=anna" \
  --data-urlencode "password=$password" "$url/login" || fail "no answer to the login"
grep -Eqi "^Set-Cookie: session=[0-9a-f]{32};" "$work/login.head" ||
  { cat "$work/login.head" >&2; fail "the login opened no session"; }

# Ctrl+C (wine turns SIGINT into the console's Ctrl+C) stops the server cleanly.
kill -INT "$server_pid"
for _ in $(seq 1 60); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.5
done
kill -0 "$server_pid" 2>/dev/null && fail "the server did not end on Ctrl+C"
wait "$server_pid" || fail "the server ended with status $?"
server_pid=
grep -q "остановка сервера" "$work/server.log" || fail "the server did not say it stopped"
echo "PASS: init, login page, login and Ctrl+C of tilara-server.exe under wine"
