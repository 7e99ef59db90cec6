#!/usr/bin/env bash
# Many idle TLS connections held against one server on 127.0.0.1: the server's resident memory
# while they are held, and how long a full login (a fresh TLS handshake and POST /login) takes
# meanwhile. Prints the figures beside their goals.
#
# Each held connection completes its handshake and then sends part of a request head (the request
# line and one header, no blank line) and stalls: the server has to keep what arrived, which makes
# it the dearer kind of idle client (IDLE_SILENT=1 sends nothing after the handshake instead).
# For the run the limits are raised out of the way: the head deadline and each wait to ten
# minutes, the connection limits in all and per address to 100,000. The generator runs as a
# process of its own, since a process may hold 20,000 open files here.
#
# Environment: TILARA_BUILD_DIR (default build/), IDLE_CONNECTIONS (default 10000),
# IDLE_SOURCES (source addresses 127.0.0.1.., default 1), IDLE_HOLD (seconds between the last
# connection and the memory reading, default 5), IDLE_LOGINS (default 10), IDLE_SILENT=1,
# BENCH_PORT (default: a free one), BENCH_RESULTS (a file that receives the run's JSON line).
# Bounded: opening stops after 300 seconds, every wait after 10 seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
build=${TILARA_BUILD_DIR:-$(cd "$here/.." && pwd)/build}
connections=${IDLE_CONNECTIONS:-10000}
sources=${IDLE_SOURCES:-1}
hold=${IDLE_HOLD:-5}
logins=${IDLE_LOGINS:-10}
for tool in "$build/tilara-server" "$build/tilara-bench"; do
  [ -x "$tool" ] || { echo "idle: missing $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tilara-idle.XXXXXX)
server_pid=""
cleanup() {
  stop_pid "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

port=${BENCH_PORT:-$(pick_free_ports 1)}
make_tilara_folder "$work" "$build/tilara-server" "$port" 1 false
config=$work/config/webserver.json
for key in ReceiveTimeout RequestHeadTimeout RequestTimeout; do
  sed -i -e "s/^\\( *\"$key\": \\)[0-9]*/\\1600000/" "$config"
  grep -qF "\"$key\": 600000" "$config" || { echo "idle: cannot set $key in $config" >&2; exit 1; }
done
start_tilara "$work" "$port"
server_pid=$TILARA_PID

results=${BENCH_RESULTS:-$work/results.jsonl}
extra=()
[ "${IDLE_SILENT:-0}" = 1 ] && extra+=(--silent)
echo "idle: $connections connections from $sources address(es), then $logins logins"
status=0
"$build/tilara-bench" --port "$port" --scenario idle --idle "$connections" --sources "$sources" \
  --hold "$hold" --logins "$logins" --no-resume --duration 300 --timeout 10000 --server-pid "$server_pid" \
  --user-prefix bench --users 1 --password "$BENCH_PASSWORD" --json "$results" \
  "${extra[@]}" >"$work/out.txt" || status=$?
cat "$work/out.txt"

line=$(tail -n 1 "$results")
field() { sed -n "s/.*\"$1\": \\([-0-9.e+]*\\).*/\\1/p" <<<"$line"; }
printf '\n%-58s %12s %14s\n' figure value goal
printf '%-58s %12s %14s\n' "$(field idle_opened) idle TLS connections: server memory (MiB)" \
  "$(field server_held_rss_mib)" "<= 160"
printf '%-58s %12s %14s\n' "  of which over the server without them (MiB)" \
  "$(field server_held_rss_over_idle_mib)" ""
printf '%-58s %12s %14s\n' "a login meanwhile, p50 / max (ms)" \
  "$(field login_p50_ms) / $(field login_max_ms)" "<= 50"
printf '%-58s %12s %14s\n' "held connections closed by the server, open failures" \
  "$(field idle_closed_by_server), $(field idle_open_failures)" "0, 0"
exit "$status"
