#!/usr/bin/env bash
# The server under wine beside the Linux build, on this machine, in one run: the same
# tilara-bench scenarios against build/tilara-server and against build-windows/tilara-server.exe
# under wine64, each server in a folder made by its own `init`, figures printed side by side.
# The difference is wine's overhead (its translation of Windows calls and its wineserver, whose
# CPU time is counted with the server's), not a figure of Windows. Takes about three minutes.
#
# Environment: TILARA_BUILD_DIR (default build/: tilara-server and tilara-bench),
# TILARA_WINDOWS_BUILD_DIR (default build-windows/: tilara-server.exe), BENCH_DURATION (seconds
# per run, default 10), BENCH_CLIENTS (default 8), BENCH_KEEP=1 (keep the folder).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

build=${TILARA_BUILD_DIR:-$root/build}
windows_build=${TILARA_WINDOWS_BUILD_DIR:-$root/build-windows}
duration=${BENCH_DURATION:-10}
clients=${BENCH_CLIENTS:-8}
users=16
for tool in "$build/tilara-server" "$build/tilara-bench" "$windows_build/tilara-server.exe"; do
  [ -x "$tool" ] || [ -f "$tool" ] || { echo "missing $tool: build the default and windows presets" >&2; exit 1; }
done
command -v wine >/dev/null || { echo "wine is not installed (TILARA_SETUP_WINDOWS=1 scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d /tmp/tilara-wine-bench.XXXXXX)
# A prefix of its own: its wineserver serves this server alone, so its CPU time is this run's.
export WINEPREFIX=$work/prefix WINEDEBUG=-all
linux_pid="" wine_pid=""
cleanup() {
  stop_pid "$linux_pid"
  stop_pid "$wine_pid"
  wineserver -k 2>/dev/null || true
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

port=$(pick_free_ports 2)
linux_port=$port wine_port=$((port + 1))
echo "wine.sh: preparing wine's prefix and both folders (load average $(cut -d' ' -f1-3 /proc/loadavg))"
make_tilara_folder "$work/linux" "$build/tilara-server" "$linux_port" "$users" false
make_tilara_folder "$work/wine" "$windows_build/tilara-server.exe" "$wine_port" "$users" false
start_tilara "$work/linux" "$linux_port"
linux_pid=$TILARA_PID
start_tilara "$work/wine" "$wine_port"
wine_pid=$TILARA_PID

# wineserver's process: the one whose working folder is the server folder of this prefix
# (.../server-DEVICE-INODE of the prefix, in hexadecimal, in a temporary folder of wine's).
wineserver_dir="server-$(printf '%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")"
wineserver_pid=""
for proc in /proc/[0-9]*; do
  cwd=$(readlink "$proc/cwd" 2>/dev/null) || continue
  if [ "${cwd##*/}" = "$wineserver_dir" ]; then
    wineserver_pid=${proc#/proc/}
    break
  fi
done
[ -n "$wineserver_pid" ] || { echo "wine.sh: wineserver of $WINEPREFIX not found" >&2; exit 1; }
wine_pids="$wine_pid,$wineserver_pid"

# The scenarios: a page on a new connection (TLS handshakes, resumed), polls on kept
# connections with logins, a chat among users, relayed files (bounded by their size, with a
# minute for it).
scenarios=(
  "page|--scenario page --clients $clients --resume"
  "poll|--scenario poll --clients $clients"
  "chat|--scenario chat --users $users --senders 4 --send-interval 100"
  "relay|--scenario relay --relays 2 --relay-mib 32 --users 4 --duration 60"
)
results=$work/results.jsonl
: >"$results"
for entry in "${scenarios[@]}"; do
  name=${entry%%|*}
  read -r -a args <<<"${entry#*|}"
  for side in linux wine; do
    if [ "$side" = linux ]; then target_port=$linux_port pids=$linux_pid; else target_port=$wine_port pids=$wine_pids; fi
    echo "wine.sh: $name against the $side server"
    timeout $((duration + 120)) "$build/tilara-bench" --port "$target_port" --server-pid "$pids" \
      --user-prefix bench --password "$BENCH_PASSWORD" --duration "$duration" \
      --label "$name/$side" --json "$results" "${args[@]}" >"$work/$name-$side.txt" ||
      { cat "$work/$name-$side.txt"; echo "wine.sh: $name against the $side server failed" >&2; exit 1; }
  done
done

# Side by side: the Linux build, the same server under wine, and wine's factor.
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-34s %14s %14s %8s\n' scenario figure linux "under wine" factor
for entry in "${scenarios[@]}"; do
  name=${entry%%|*}
  for figure in requests_per_s poll_requests_per_s send_requests_per_s latency_p50_ms \
    latency_p99_ms poll_latency_p50_ms \
    async_send_to_poll_p50_ms async_send_to_poll_p99_ms relayed_mb_per_s \
    server_cpu_ms_per_1k_requests server_cpu_s server_cpu_s_per_100mb server_peak_rss_mib \
    server_peak_threads errors; do
    linux=$(jq -r --arg l "$name/linux" --arg f "$figure" 'select(.label == $l) | .[$f] // empty' "$results")
    wine=$(jq -r --arg l "$name/wine" --arg f "$figure" 'select(.label == $l) | .[$f] // empty' "$results")
    [ -n "$linux" ] && [ -n "$wine" ] || continue
    factor=$(awk -v a="$linux" -v b="$wine" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "-" }')
    printf '%-8s %-34s %14s %14s %8s\n' "$name" "$figure" "$linux" "$wine" "$factor"
  done
done
echo "(under wine: tilara-server.exe and its wineserver; wine's overhead, not a Windows figure)"
