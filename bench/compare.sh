#!/usr/bin/env bash
# Side-by-side benchmark in one run, same machine, same certificate, same client (tilara-bench):
# Debian's nginx serving the login page, Тилара with its shared TLS context (the default), and
# Тилара with a new TLS context per connection ("TLSContextPerConnection": true). Prints every
# run's figures and the ratios of the performance goals. Takes about four minutes.
#
# Environment: TILARA_BUILD_DIR (default build/, a release build with tilara-server and
# tilara-bench), BENCH_DURATION (seconds per run, default 8), BENCH_CLIENTS (default 16),
# BENCH_WAITERS (default 1000), BENCH_PORT (first of three ports, default 18443),
# BENCH_RESULTS (a file that receives every run's JSON line), BENCH_KEEP=1 (keep the folder).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

build=${TILARA_BUILD_DIR:-$root/build}
duration=${BENCH_DURATION:-8}
clients=${BENCH_CLIENTS:-16}
waiters=${BENCH_WAITERS:-1000}
port=${BENCH_PORT:-18443}
nginx_port=$port shared_port=$((port + 1)) perconn_port=$((port + 2))
users=64

for tool in "$build/tilara-server" "$build/tilara-bench"; do
  [ -x "$tool" ] || { echo "missing $tool: build it first (cmake --preset default && cmake --build --preset default)" >&2; exit 1; }
done
missing=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v jq >/dev/null || missing+=(jq)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian's ${missing[*]}..."
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # The nginx package would start a system nginx on port 80; policy-rc.d refuses that, and only a
  # policy file that this script created is removed again.
  made_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo_cmd[@]}" chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
  if [ "$made_policy" = 1 ]; then "${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d; fi
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/tilara-compare.XXXXXX)
chmod 755 "$work"  # nginx's workers read the page as another user
results=${BENCH_RESULTS:-$work/results.jsonl}
: >"$results"
nginx_pid="" shared_pid="" perconn_pid=""
cleanup() {
  stop_pid "$shared_pid"
  stop_pid "$perconn_pid"
  stop_pid "$nginx_pid"
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
# Many clients and a thousand waiting transmits need descriptors on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

echo "Setting up in $work"
make_tilara_folder "$work/shared" "$build/tilara-server" "$shared_port" "$users" false
make_tilara_folder "$work/perconn" "$build/tilara-server" "$perconn_port" "$users" true
# The same certificate and key everywhere.
cp "$work/shared/server.crt" "$work/shared/server.key" "$work/shared/ca.crt" "$work/perconn/"
chmod -R a+rX "$work/shared/web"

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $(nproc);
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/shared/server.crt;
    ssl_certificate_key $work/shared/server.key;
    ssl_session_cache shared:SSL:10m;
    ssl_session_tickets on;
    # nginx 1.22 leaves TLS 1.3 out of its default protocols: without this line it would answer
    # the same client with TLS 1.2, whose resumption skips the key exchange that TLS 1.3's keeps.
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_timeout 0;
    root $work/shared/web;
    location / {
      default_type "text/html; charset=utf-8";
      try_files /login.html =404;
    }
  }
}
EOF

"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr.log" &
nginx_pid=$!
wait_for_port "$nginx_port" || { cat "$work/nginx/stderr.log" >&2; exit 1; }
start_tilara "$work/shared" "$shared_port"
shared_pid=$TILARA_PID
start_tilara "$work/perconn" "$perconn_port"
perconn_pid=$TILARA_PID
sleep 0.5
nginx_pids=$(printf '%s' "$nginx_pid"; for p in $(pgrep -P "$nginx_pid"); do printf ',%s' "$p"; done)

echo "Machine: $(nproc) cores, $(uname -sr); $("$nginx_bin" -v 2>&1); $(openssl version)"
echo "Each run: $clients clients, ${duration}s, a new TLS connection per request."

# bench LABEL PORT PIDS ARGS...: one tilara-bench run, its figures indented; a run that reports
# errors is shown as such and the comparison goes on.
bench() {
  local label=$1 bport=$2 pids=$3
  shift 3
  echo
  echo "--- $label: $*"
  timeout $((duration + 200)) "$build/tilara-bench" --port "$bport" --server-pid "$pids" \
    --label "$label" --json "$results" --user-prefix bench --users "$users" \
    --password "$BENCH_PASSWORD" "$@" | sed 's/^/    /' ||
    echo "    (this run reported errors)"
}

common=(--clients "$clients" --duration "$duration")
for mode in --resume --no-resume; do
  bench nginx "$nginx_port" "$nginx_pids" --scenario page --path /login "${common[@]}" "$mode"
  bench tilara "$shared_port" "$shared_pid" --scenario page --path /login "${common[@]}" "$mode"
  bench tilara-perconn "$perconn_port" "$perconn_pid" --scenario page --path /login \
    "${common[@]}" "$mode"
done
# For reference: both servers again with a client that offers TLS 1.2 at most.
bench nginx-tls12 "$nginx_port" "$nginx_pids" --scenario page --path /login "${common[@]}" \
  --resume --tls12
bench tilara-tls12 "$shared_port" "$shared_pid" --scenario page --path /login "${common[@]}" \
  --resume --tls12
bench tilara-perconn-tls12 "$perconn_port" "$perconn_pid" --scenario page --path /login \
  "${common[@]}" --resume --tls12
bench tilara "$shared_port" "$shared_pid" --scenario poll "${common[@]}" --resume
bench tilara-perconn "$perconn_port" "$perconn_pid" --scenario poll "${common[@]}" --resume
bench tilara "$shared_port" "$shared_pid" --scenario chat --users 40 --senders 10 \
  --send-interval 500 --duration $((duration * 2)) --resume
bench tilara "$shared_port" "$shared_pid" --scenario hold --waiters "$waiters" \
  --clients "$clients" --hold "$duration" --duration "$duration" --resume

# figure LABEL SCENARIO HANDSHAKES FIELD: one number from the results.
figure() {
  jq -rs --arg l "$1" --arg s "$2" --arg h "$3" --arg f "$4" \
    '[.[] | select(.label == $l and .scenario == $s and .handshakes == $h)][-1][$f] // 0' \
    "$results"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
verdict() { awk -v v="$1" -v g="$2" -v dir="$3" 'BEGIN {
  if (v == "n/a") { print "no figure"; exit }
  ok = (dir == "min") ? (v + 0 >= g + 0) : (v + 0 <= g + 0); print ok ? "met" : "NOT met" }'; }

nginx_resumed=$(figure nginx page resumed requests_per_s)
nginx_full=$(figure nginx page full requests_per_s)
tilara_resumed=$(figure tilara page resumed requests_per_s)
tilara_full=$(figure tilara page full requests_per_s)
perconn_resumed=$(figure tilara-perconn page resumed requests_per_s)
tilara_poll=$(figure tilara poll resumed requests_per_s)
sync_p99=$(figure tilara chat resumed sync_reply_after_poll_p99_ms)
hold_polls=$(figure tilara hold resumed poll_requests)
hold_poll_errors=$(figure tilara hold resumed poll_errors)
hold_answered=$(figure tilara hold resumed waiters_answered)
# The kernel's own peak (VmHWM, reset at the start of the run) when it could be reset, else the
# peak of the samples.
hold_rss=$(figure tilara hold resumed server_vmhwm_mib)
[ "$hold_rss" != 0 ] || hold_rss=$(figure tilara hold resumed server_peak_rss_mib)
hold_threads=$(figure tilara hold resumed server_threads_during_hold)

r1=$(ratio "$tilara_resumed" "$nginx_resumed")
r2=$(ratio "$tilara_full" "$nginx_full")
r3=$(ratio "$tilara_poll" "$nginx_resumed")
r4=$(ratio "$tilara_resumed" "$perconn_resumed")
tls12=$(figure tilara-tls12 page resumed requests_per_s)
r5=$(ratio "$tls12" "$(figure nginx-tls12 page resumed requests_per_s)")
r6=$(ratio "$tls12" "$(figure tilara-perconn-tls12 page resumed requests_per_s)")
echo
echo "=== Goals (ratios of requests per second in this run)"
row() { printf '%10s  %-7s %-8s %s\n' "$@"; }
row figure target verdict goal
row "$r1" ">= 1.0" "$(verdict "$r1" 1.0 min)" "login page, resumed: Тилара / nginx"
row "$r2" ">= 0.9" "$(verdict "$r2" 0.9 min)" "login page, full handshakes: Тилара / nginx"
row "$r3" ">= 0.9" "$(verdict "$r3" 0.9 min)" "/newmessages polls, resumed: Тилара / nginx's login page"
row "$r4" ">= 10" "$(verdict "$r4" 10 min)" "login page, resumed: shared / per-connection TLS context"
row "$sync_p99" "<= 50" "$(verdict "$sync_p99" 50 max)" "synctransmit reply after the recipient's poll, p99 (ms)"
row "$hold_rss" "< 200" "$(verdict "$hold_rss" 199.99 max)" "$waiters waiting synctransmits: server's peak memory (MiB)"
row "$hold_polls" "> 0" "$(verdict "$hold_polls" 1 min)" "  ... polls served meanwhile (errors: $hold_poll_errors)"
row "$hold_threads" "" "" "  ... server threads while they waited"
row "$hold_answered" "" "" "  ... transmits answered after the recipient's fetch"
row "$r5" "" "" "for reference, TLS 1.2: login page, resumed: Тилара / nginx"
row "$r6" "" "" "for reference, TLS 1.2: login page, resumed: shared / per-connection"
echo
echo "requests/s: nginx $nginx_resumed resumed, $nginx_full full; Тилара $tilara_resumed resumed," \
  "$tilara_full full, $tilara_poll polls; per-connection context $perconn_resumed resumed"
if [ -n "${BENCH_RESULTS:-}" ]; then echo "All figures: $results"; fi
