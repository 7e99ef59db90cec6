#!/usr/bin/env bash
# The server's own figures while it relays files: a temporary server on 127.0.0.1 with the default
# relay settings, then `tilara-bench --scenario relay` with one relay and with four at once (the
# server's memory over idle, its CPU seconds per 100 MB, MB/s), and a CPU profile of the server
# during one relay that says which share of its CPU time went to TLS (libssl and libcrypto).
#
#   bench/relay.sh                      # files of 100 MiB
#   RELAY_MIB=200 RELAY_SECONDS=300 bench/relay.sh
#
# TILARA_BUILD_DIR: the build folder (default build/). Prints the load average before and after:
# the figures mean little on a busy machine. Without perf (or without the right to use it) the
# profile is left out and the rest still runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
build=${TILARA_BUILD_DIR:-$(cd "$here/.." && pwd)/build}
mib=${RELAY_MIB:-100}
seconds=${RELAY_SECONDS:-180}
for tool in "$build/tilara-server" "$build/tilara-bench"; do
  [ -x "$tool" ] || { echo "relay: missing $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tilara-relay.XXXXXX)
server_pid=""
perf_pid=""
cleanup() {
  [ -n "$perf_pid" ] && kill -INT "$perf_pid" 2>/dev/null && wait "$perf_pid" 2>/dev/null
  stop_pid "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

port=$(pick_free_ports 1)
make_tilara_folder "$work" "$build/tilara-server" "$port" 8 false

# run RELAYS: one benchmark run against a freshly started server, so that each starts from idle.
run() {
  start_tilara "$work" "$port"
  server_pid=$TILARA_PID
  "$build/tilara-bench" --port "$port" --server-pid "$server_pid" --user-prefix bench --users 8 \
    --password "$BENCH_PASSWORD" --scenario relay --relays "$1" --relay-mib "$mib" \
    --duration "$seconds" >"$work/run-$1.txt"
  stop_pid "$server_pid"
  server_pid=""
}

# figure FILE NAME: the value of one line of the benchmark's text report.
figure() {
  awk -v name="$2" '$1 == name { print $2 }' "$1"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-10s %-9s %-12s %-20s %-8s\n' relays complete MB/s 'CPU s/100MB' 'memory over idle' errors
for relays in 1 4; do
  run "$relays"
  out=$work/run-$relays.txt
  errors=$(figure "$out" errors)
  printf '%-8s %-10s %-9s %-12s %-20s %-8s\n' "$relays" "$(figure "$out" complete)" \
    "$(figure "$out" relayed_mb_per_s)" "$(figure "$out" server_cpu_s_per_100mb)" \
    "$(figure "$out" server_rss_over_idle_mib) MiB" "$errors"
done

# The profile: one relay again, with perf sampling the server the whole time.
if command -v perf >/dev/null && perf record -o /dev/null -- true >/dev/null 2>&1; then
  start_tilara "$work" "$port"
  server_pid=$TILARA_PID
  perf record -q -F 499 -p "$server_pid" -o "$work/perf.data" >/dev/null 2>&1 &
  perf_pid=$!
  sleep 0.5
  "$build/tilara-bench" --port "$port" --server-pid "$server_pid" --user-prefix bench --users 8 \
    --password "$BENCH_PASSWORD" --scenario relay --relays 1 --relay-mib "$mib" \
    --duration "$seconds" >"$work/run-profile.txt"
  kill -INT "$perf_pid"
  wait "$perf_pid" 2>/dev/null || true
  perf_pid=""
  stop_pid "$server_pid"
  server_pid=""
  perf report -i "$work/perf.data" --stdio --sort dso 2>/dev/null >"$work/dso.txt" || true
  tls=$(awk '/^ *[0-9.]+%/ && ($2 ~ /libssl|libcrypto/) { sum += $1 } END { printf "%.1f", sum }' \
    "$work/dso.txt")
  echo "CPU share in TLS (libssl + libcrypto), one relay: $tls %"
  echo "the server's CPU by library:"
  awk '/^ *[0-9.]+%/ { print "  " $1, $2 }' "$work/dso.txt" | head -8
else
  echo "no profile: perf is missing or may not sample this process"
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
