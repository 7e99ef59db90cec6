#!/usr/bin/env bash
# Side-by-side benchmark in one run, same machine, same certificate, same client (tilara-bench):
# Debian's nginx serving the login page, Тилара with its shared TLS context (the default), and
# Тилара with a new TLS context per connection ("TLSContextPerConnection": true). Prints every
# run's figures and the ratios of the performance goals. Takes about four minutes.
#
# Environment: TILARA_BUILD_DIR (default build/, a release build with tilara-server and
# tilara-bench), BENCH_DURATION (seconds per run, default 8), BENCH_CLIENTS (default 16),
# BENCH_WAITERS (default 1000), BENCH_ROUNDS (turns per comparison, default 4),
# BENCH_PORT (first of four consecutive ports; default: free ones chosen at random),
# BENCH_RESULTS (a file that receives every run's JSON line), BENCH_KEEP=1 (keep the folder),
# BENCH_BASELINE (another tilara-server binary, e.g. one built from an older commit: it is run
# beside the others, shared context, to measure a change before and after), BENCH_KEY=rsa (an
# RSA-2048 certificate for every server instead of the ECDSA P-256 one that init makes).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

build=${TILARA_BUILD_DIR:-$root/build}
duration=${BENCH_DURATION:-8}
clients=${BENCH_CLIENTS:-16}
waiters=${BENCH_WAITERS:-1000}
port=${BENCH_PORT:-$(pick_free_ports 4)}
nginx_port=$port shared_port=$((port + 1)) perconn_port=$((port + 2)) baseline_port=$((port + 3))
baseline=${BENCH_BASELINE:-}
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
nginx_pid="" shared_pid="" perconn_pid="" baseline_pid=""
cleanup() {
  stop_pid "$shared_pid"
  stop_pid "$perconn_pid"
  stop_pid "$baseline_pid"
  stop_pid "$nginx_pid"
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
# Many clients and a thousand waiting transmits need descriptors on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

echo "Setting up in $work"
make_tilara_folder "$work/shared" "$build/tilara-server" "$shared_port" "$users" false
make_tilara_folder "$work/perconn" "$build/tilara-server" "$perconn_port" "$users" true
if [ "${BENCH_KEY:-}" = rsa ]; then
  # An RSA key instead of init's ECDSA one: a full handshake then costs an RSA signature.
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$work/shared/server.key" -out "$work/shared/server.crt" 2>/dev/null
  cp "$work/shared/server.crt" "$work/shared/ca.crt"
fi
# The same certificate and key everywhere.
cp "$work/shared/server.crt" "$work/shared/server.key" "$work/shared/ca.crt" "$work/perconn/"
if [ -n "$baseline" ]; then
  make_tilara_folder "$work/baseline" "$baseline" "$baseline_port" "$users" false
  cp "$work/shared/server.crt" "$work/shared/server.key" "$work/shared/ca.crt" "$work/baseline/"
fi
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

start_server "$nginx_port" "$work/nginx/stderr.log" \
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf"
nginx_pid=$SERVER_PID
start_tilara "$work/shared" "$shared_port"
shared_pid=$TILARA_PID
start_tilara "$work/perconn" "$perconn_port"
perconn_pid=$TILARA_PID
if [ -n "$baseline" ]; then
  start_tilara "$work/baseline" "$baseline_port"
  baseline_pid=$TILARA_PID
fi
# nginx's CPU time and memory are its master's and its workers' together; the list is taken
# afresh for every run, in case the master has replaced a worker.
nginx_processes() {
  local i
  for i in $(seq 1 100); do
    [ "$(pgrep -c -P "$nginx_pid")" -ge "$(nproc)" ] && break
    sleep 0.1
  done
  printf '%s' "$nginx_pid"
  for i in $(pgrep -P "$nginx_pid"); do printf ',%s' "$i"; done
}

echo "Machine: $(nproc) cores, $(uname -sr); $("$nginx_bin" -v 2>&1); $(openssl version)"
echo "Certificate: $(openssl x509 -in "$work/shared/server.crt" -noout -text |
  awk -F': ' '/Public Key Algorithm|Public-Key|ASN1 OID/ { printf "%s ", $2 }')"

# Other work on the machine comes and goes; so that it weighs on every server alike, the servers
# of one comparison take turns: $rounds slices of ${duration}s / $rounds each, and the figures of a
# server are the sums of its slices (requests/s: all requests over all elapsed time; p50: the
# median slice's; p99: the worst slice's).
rounds=${BENCH_ROUNDS:-4}
slice=$(awk -v d="$duration" -v r="$rounds" 'BEGIN { printf "%.2f", d / r }')
echo "Each comparison: $clients clients, a new TLS connection per request, ${duration}s per server" \
  "in $rounds turns."

declare -A port_of pids_of
port_of[nginx]=$nginx_port
port_of[tilara]=$shared_port pids_of[tilara]=$shared_pid
port_of[tilara-perconn]=$perconn_port pids_of[tilara-perconn]=$perconn_pid
servers="nginx tilara tilara-perconn"
if [ -n "$baseline" ]; then
  port_of[tilara-baseline]=$baseline_port pids_of[tilara-baseline]=$baseline_pid
  servers="$servers tilara-baseline"
fi

# run SERVER LABEL ARGS...: one tilara-bench run against SERVER, recorded under LABEL; a run that
# reports errors is shown whole, and the comparison goes on.
run() {
  local server=$1 label=$2
  shift 2
  [ "$server" != nginx ] || pids_of[nginx]=$(nginx_processes)
  timeout $((duration + 200)) "$build/tilara-bench" --port "${port_of[$server]}" \
    --server-pid "${pids_of[$server]}" --label "$label" --json "$results" --user-prefix bench \
    --users "$users" --password "$BENCH_PASSWORD" --clients "$clients" "$@" >"$work/last.txt" ||
    { echo "  $label $* reported errors:"; sed 's/^/    /' "$work/last.txt"; }
}

# turns "SERVER:LABEL:ARGS ..." ...: the entries take turns, $rounds times.
turns() {
  local r entry server label args
  for r in $(seq 1 "$rounds"); do
    for entry in "$@"; do
      IFS=: read -r server label args <<<"$entry"
      # shellcheck disable=SC2086
      run "$server" "$label" --duration "$slice" $args
    done
  done
}

page_turns() {  # page_turns LABEL_SUFFIX ARGS
  local entries=() s
  for s in $servers; do entries+=("$s:$s$1:--scenario page --path /login $2"); done
  turns "${entries[@]}"
}
echo "login page, resumed..."
page_turns "" "--resume"
echo "login page, full handshakes..."
page_turns "" "--no-resume"
echo "login page, resumed, TLS 1.2 at most (for reference)..."
servers_tls12=$servers servers="nginx tilara tilara-perconn"
page_turns "-tls12" "--resume --tls12"
servers=$servers_tls12
echo "/newmessages polls beside nginx's login page, resumed..."
entries=("nginx:nginx-beside-polls:--scenario page --path /login --resume")
for s in $servers; do [ "$s" = nginx ] || entries+=("$s:$s:--scenario poll --resume"); done
turns "${entries[@]}"

echo "chat: 40 users polling once a second, 10 of them sending..."
chat_servers=tilara
[ -z "$baseline" ] || chat_servers="tilara tilara-baseline"
for s in $chat_servers; do
  run "$s" "$s" --scenario chat --users 40 --senders 10 --send-interval 500 \
    --duration $((duration * 2)) --resume
done
echo "$waiters synchronous transmits held waiting while $clients clients poll..."
run tilara tilara --scenario hold --waiters "$waiters" --hold "$duration" --duration "$duration" \
  --resume

echo
echo "=== Figures (requests/s over all turns; server CPU per 1000 requests; peak memory)"
jq -rs '
  [.[] | select(.scenario == "page" or .scenario == "poll")]
  | group_by([.label, .scenario, .handshakes])[]
  | (map(.requests) | add) as $n
  | [ .[0].label, .[0].scenario, .[0].handshakes,
      ($n / (map(.elapsed_s) | add) | floor),
      (map(.latency_p50_ms) | sort | .[length / 2 | floor]),
      (map(.latency_p99_ms) | max),
      (map(.errors) | add),
      (if $n > 0 then (map(.server_cpu_s // 0) | add) * 1000000 / $n | floor else 0 end),
      (map(.server_peak_rss_mib // 0) | max),
      (map(.server_peak_threads // 0) | max),
      .[0].tls ]
  | @tsv' "$results" |
  (printf 'label\tscenario\thandshakes\treq/s\tp50_ms\tp99_ms\terrors\tcpu_ms/1k\trss_MiB\tthreads\ttls\n'; cat) |
  column -t -s $'\t'
echo
jq -r 'select(.scenario == "chat") | "\(.label) chat: \(.poll_requests) polls and \(.send_requests) sends, \(.errors) errors; send to the recipient'"'"'s poll p50/p99: async \(.async_send_to_poll_p50_ms)/\(.async_send_to_poll_p99_ms) ms, sync \(.sync_send_to_poll_p50_ms)/\(.sync_send_to_poll_p99_ms) ms; sync reply after that poll p50/p99/max: \(.sync_reply_after_poll_p50_ms)/\(.sync_reply_after_poll_p99_ms)/\(.sync_reply_after_poll_max_ms) ms; \(.messages_undelivered) undelivered"' "$results"
jq -r 'select(.scenario == "hold") | "hold: \(.waiters_answered) of \(.waiters) waiting transmits answered, release to reply p50/p99 \(.release_to_reply_p50_ms)/\(.release_to_reply_p99_ms) ms; polls meanwhile \(.poll_requests_per_s | floor)/s, p99 \(.poll_latency_p99_ms) ms, \(.poll_errors) errors; server \(.server_threads_during_hold) threads, \(.server_rss_during_hold_mib) MiB while they waited"' "$results"

# rate LABEL SCENARIO HANDSHAKES: requests per second over all turns.
rate() {
  jq -rs --arg l "$1" --arg s "$2" --arg h "$3" \
    '[.[] | select(.label == $l and .scenario == $s and .handshakes == $h)]
     | if length == 0 then 0 else (map(.requests) | add) / (map(.elapsed_s) | add) end' "$results"
}
# figure SCENARIO FIELD [LABEL]: one number of the last run of SCENARIO (by default Тилара's).
figure() {
  jq -rs --arg s "$1" --arg f "$2" --arg l "${3:-tilara}" \
    '[.[] | select(.scenario == $s and .label == $l)][-1][$f] // 0' "$results"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
verdict() { awk -v v="$1" -v g="$2" -v dir="$3" 'BEGIN {
  if (v == "n/a") { print "no figure"; exit }
  ok = (dir == "min") ? (v + 0 >= g + 0) : (v + 0 <= g + 0); print ok ? "met" : "NOT met" }'; }

tilara_resumed=$(rate tilara page resumed)
r1=$(ratio "$tilara_resumed" "$(rate nginx page resumed)")
r2=$(ratio "$(rate tilara page full)" "$(rate nginx page full)")
r3=$(ratio "$(rate tilara poll resumed)" "$(rate nginx-beside-polls page resumed)")
r4=$(ratio "$tilara_resumed" "$(rate tilara-perconn page resumed)")
tls12=$(rate tilara-tls12 page resumed)
r5=$(ratio "$tls12" "$(rate nginx-tls12 page resumed)")
r6=$(ratio "$tls12" "$(rate tilara-perconn-tls12 page resumed)")
sync_p99=$(figure chat sync_reply_after_poll_p99_ms)
[ "$(figure chat sync_reply_after_poll_count)" != 0 ] || sync_p99=n/a
# The kernel's own peak (VmHWM, reset at the start of the run) when it could be reset, else the
# peak of the samples.
hold_rss=$(figure hold server_vmhwm_mib)
[ "$hold_rss" != 0 ] || hold_rss=$(figure hold server_peak_rss_mib)
hold_polls=$(figure hold poll_requests)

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
row "$hold_polls" "> 0" "$(verdict "$hold_polls" 1 min)" "  ... polls served while they waited (errors: $(figure hold poll_errors))"
row "$r5" "" "" "for reference, TLS 1.2: login page, resumed: Тилара / nginx"
row "$r6" "" "" "for reference, TLS 1.2: login page, resumed: shared / per-connection"
if [ -n "$baseline" ]; then
  row "$(ratio "$tilara_resumed" "$(rate tilara-baseline page resumed)")" "" "" \
    "this build / BENCH_BASELINE: login page, resumed"
  row "$(ratio "$(rate tilara page full)" "$(rate tilara-baseline page full)")" "" "" \
    "this build / BENCH_BASELINE: login page, full handshakes"
  row "$(ratio "$(rate tilara poll resumed)" "$(rate tilara-baseline poll resumed)")" "" "" \
    "this build / BENCH_BASELINE: /newmessages polls, resumed"
  row "$(figure chat sync_reply_after_poll_p99_ms tilara-baseline)" "" "" \
    "BENCH_BASELINE: synctransmit reply after the recipient's poll, p99 (ms)"
fi
if [ -n "${BENCH_RESULTS:-}" ]; then echo "All figures: $results"; fi
