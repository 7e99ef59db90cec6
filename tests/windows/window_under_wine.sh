#!/usr/bin/env bash
# The window program tilara.exe under wine on a virtual X server, driven from outside through its
# controls (windowprobe.exe): started with "auto" in a folder whose path holds Cyrillic letters
# and a space, it shows the server's status, serves the login page over TLS and counts a user who
# logs in; Stop ends the serving, Start resumes it, and closing the window ends the program.
# Usage: window_under_wine.sh BUILD_DIR PROBE_EXE [SCREENSHOT_PNG]
# With SCREENSHOT_PNG, the window is saved there (ImageMagick's import) once a user is online.
set -euo pipefail
build=$1
probe_exe=$2
screenshot=${3:-}
[ -n "${DISPLAY:-}" ] || { echo "SKIP: no X display (run under xvfb-run)"; exit 77; }
# shellcheck source=winefolder.sh
. "$(dirname "$0")/winefolder.sh"

probe() { wine "$probe_exe" "$@" | tr -d '\r'; }
# wait_for_state REGEX: polls the window until its state line matches, at most a minute.
wait_for_state() {
  local state=
  for _ in $(seq 1 120); do
    state=$(probe state 2>/dev/null || true)
    grep -Eq "^$1\$" <<<"$state" && return 0
    kill -0 "$child" 2>/dev/null || fail "the window program ended"
    sleep 0.5
  done
  fail "the window shows '$state', not '$1'"
}
page() {
  curl --cacert "$folder/ca.crt" --max-time 30 -sS "https://127.0.0.1:$port/"
}

folder="$work/Тилара окно"
prepare_folder "$folder" "$build"
users=$(grep -o '"Login"' "$folder/config/users.json" | wc -l)
[ "$users" -gt 0 ] || fail "init made no users"

child_log="$work/window.log"
wine "$folder/tilara.exe" auto >"$child_log" 2>&1 &
child=$!
# "auto" starts the server at the first show; the first status tick names the users.
wait_for_state "start=0 stop=1 Всего пользователей: $users, онлайн 0"
grep -qi "<html" <<<"$(page)" || fail "no login page from the window's server"
login_headers "$folder" | grep -Eqi "^Set-Cookie: session=[0-9a-f]{32};" ||
  fail "the login opened no session"
wait_for_state "start=0 stop=1 Всего пользователей: $users, онлайн 1"

if [ -n "$screenshot" ]; then
  # Wine names its X window after the Win32 window's title.
  id=$(xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) "Тилара".*/\1/p' | head -n 1)
  [ -n "$id" ] || fail "no X window named Тилара"
  import -window "$id" "$screenshot" || fail "no screenshot"
  echo "Saved $screenshot"
fi

probe click Stop_Button || fail "Stop cannot be clicked"
wait_for_state "start=1 stop=0 остановлен"
! page >/dev/null 2>&1 || fail "the server still serves after Stop"
probe click Start_Button || fail "Start cannot be clicked"
wait_for_state "start=0 stop=1 Всего пользователей: $users, онлайн [01]"
grep -qi "<html" <<<"$(page)" || fail "no login page after Start"

probe close
child_ends "the window's closing"
! page >/dev/null 2>&1 || fail "the server still serves after the window closed"
echo "PASS: tilara.exe under wine: status, page, login, Stop, Start, close"
