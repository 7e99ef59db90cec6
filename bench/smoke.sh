#!/usr/bin/env bash
# A short smoke run of the load generator (a few seconds, a tiny load) against a temporary server
# on 127.0.0.1: every scenario once. Fails when the generator reports an error or serves nothing.
# Measures nothing; bench/compare.sh does. TILARA_BUILD_DIR: the build folder (default build/).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
build=${TILARA_BUILD_DIR:-$(cd "$here/.." && pwd)/build}
for tool in "$build/tilara-server" "$build/tilara-bench"; do
  [ -x "$tool" ] || { echo "smoke: missing $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tilara-smoke.XXXXXX)
server_pid=""
cleanup() {
  stop_pid "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

port=$(pick_free_ports 1)
make_tilara_folder "$work" "$build/tilara-server" "$port" 4 false
# A stored message file as the comparison writes one: the server must load it to start.
mkdir -p "$work/database"
"$build/tilara-bench" --write-messages "$work/database/messages" --messages 100 --users 4 \
  --user-prefix bench
start_tilara "$work" "$port"
server_pid=$TILARA_PID

run() {
  echo "smoke: $*"
  timeout 60 "$build/tilara-bench" --port "$port" --server-pid "$server_pid" --user-prefix bench \
    --users 4 --password "$BENCH_PASSWORD" --requests 200 "$@" >"$work/last.txt" ||
    { cat "$work/last.txt"; echo "smoke: FAILED: $*" >&2; exit 1; }
}
run --scenario page --clients 2 --duration 1 --resume
run --scenario page --clients 2 --duration 1 --no-resume
run --scenario poll --clients 2 --duration 1
# Twice with one cookie file: the second run polls the sessions that the first logged in.
run --scenario poll --clients 2 --sessions 5 --cookie-file "$work/cookies" --duration 1
run --scenario poll --clients 2 --sessions 5 --cookie-file "$work/cookies" --duration 1
[ "$(wc -l <"$work/cookies")" = 5 ] || { echo "smoke: FAILED: 5 sessions kept" >&2; exit 1; }
run --scenario transmit --clients 2 --duration 1
run --scenario chat --users 3 --senders 2 --send-interval 200 --duration 5
run --scenario hold --waiters 5 --clients 2 --hold 1 --duration 1
run --scenario users --users 3 --duration 2
run --scenario relay --relays 2 --relay-mib 8 --duration 20
run --scenario idle --idle 20 --sources 2 --hold 0.2 --logins 2 --no-resume --duration 20
echo "smoke: all scenarios ran without errors"
