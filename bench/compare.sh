#!/usr/bin/env bash
# Side-by-side benchmark in one run, same machine, same certificate, same client (tilara-bench, and
# wrk for one comparison): Debian's nginx serving the login page, Тилара with its shared TLS
# context (the default), and Тилара with a new TLS context per connection
# ("TLSContextPerConnection": true); then Тилара with 1,000 and with 1,000,000 stored messages, and
# 1,000 users polling once a second. Prints every run's figures and the ratios of the performance
# goals. Takes about eight minutes.
#
# Environment: TILARA_BUILD_DIR (default build/, a release build with tilara-server and
# tilara-bench), BENCH_DURATION (seconds per run, default 8), BENCH_CLIENTS (default 16),
# BENCH_WAITERS (default 1000), BENCH_ROUNDS (turns per comparison, default 4),
# BENCH_POLLING_USERS (default 1000), BENCH_MESSAGES (the large store, default 1000000),
# BENCH_PORT (first of seven consecutive ports; default: free ones chosen at random),
# BENCH_RESULTS (a file that receives every run's JSON line), BENCH_KEEP=1 (keep the folder),
# BENCH_PARTS (the comparisons to run, by default all: resumed full tls12 polls 64 wrk store
# users chat hold; the goals of those left out show no figure),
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
polling_users=${BENCH_POLLING_USERS:-1000}
big_store=${BENCH_MESSAGES:-1000000}
port=${BENCH_PORT:-$(pick_free_ports 7)}
nginx_port=$port shared_port=$((port + 1)) perconn_port=$((port + 2)) baseline_port=$((port + 3))
small_port=$((port + 4)) big_port=$((port + 5)) chain_port=$((port + 6))
baseline=${BENCH_BASELINE:-}
users=64
parts=${BENCH_PARTS:-}
# The large store takes a while to write; without its comparison it is as small as the other.
[ -z "$parts" ] || [[ " $parts " == *" store "* ]] || big_store=1000

for tool in "$build/tilara-server" "$build/tilara-bench"; do
  [ -x "$tool" ] || { echo "missing $tool: build it first (cmake --preset default && cmake --build --preset default)" >&2; exit 1; }
done
missing=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v jq >/dev/null || missing+=(jq)
command -v wrk >/dev/null || missing+=(wrk)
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
nginx_pid="" shared_pid="" perconn_pid="" baseline_pid="" small_pid="" big_pid=""
cleanup() {
  stop_pid "$shared_pid"
  stop_pid "$perconn_pid"
  stop_pid "$baseline_pid"
  stop_pid "$small_pid"
  stop_pid "$big_pid"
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
# Two stores that differ only in size: a poll for a user with nothing new must cost the same.
for store in small big; do
  make_tilara_folder "$work/$store" "$build/tilara-server" "$([ $store = small ] && echo "$small_port" || echo "$big_port")" "$polling_users" false
  cp "$work/shared/server.crt" "$work/shared/server.key" "$work/shared/ca.crt" "$work/$store/"
  mkdir -p "$work/$store/database"
  "$build/tilara-bench" --write-messages "$work/$store/database/messages" --user-prefix bench \
    --users "$polling_users" --messages "$([ $store = small ] && echo 1000 || echo "$big_store")"
done

mkdir -p "$work/nginx"
# A self-signed certificate (BENCH_KEY=rsa) is its own chain.
if cmp -s "$work/shared/server.crt" "$work/shared/ca.crt"; then
  cp "$work/shared/server.crt" "$work/nginx/chain.crt"
else
  cat "$work/shared/server.crt" "$work/shared/ca.crt" >"$work/nginx/chain.crt"
fi
# nginx_server PORT CERTIFICATE: a server block for the login page.
nginx_server() {
  cat <<EOF
  server {
    listen 127.0.0.1:$1 ssl;
    ssl_certificate $2;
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
EOF
}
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
$(nginx_server "$nginx_port" "$work/shared/server.crt")
  # The same page with the chain that Тилара sends (its certificate and the CA's, which init's
  # configuration names apart), for the full handshakes: nginx sends only what its file holds.
$(nginx_server "$chain_port" "$work/nginx/chain.crt")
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
start_tilara "$work/small" "$small_port"
small_pid=$TILARA_PID
start_tilara "$work/big" "$big_port"
big_pid=$TILARA_PID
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
# part NAME: whether BENCH_PARTS (by default all) names this comparison.
part() { [ -z "$parts" ] || [[ " $parts " == *" $1 "* ]]; }
slice=$(awk -v d="$duration" -v r="$rounds" 'BEGIN { printf "%.2f", d / r }')
echo "Each comparison: $clients clients, a new TLS connection per request, ${duration}s per server" \
  "in $rounds turns."

declare -A port_of pids_of
port_of[nginx]=$nginx_port port_of[nginx-chain]=$chain_port
port_of[tilara]=$shared_port pids_of[tilara]=$shared_pid
port_of[tilara-perconn]=$perconn_port pids_of[tilara-perconn]=$perconn_pid
port_of[tilara-1k]=$small_port pids_of[tilara-1k]=$small_pid
port_of[tilara-1m]=$big_port pids_of[tilara-1m]=$big_pid
servers="nginx tilara tilara-perconn"
if [ -n "$baseline" ]; then
  port_of[tilara-baseline]=$baseline_port pids_of[tilara-baseline]=$baseline_pid
  servers="$servers tilara-baseline"
fi

# counters_before PIDS / counters_after PIDS: around one run, the server's threads (CPU and
# context switches, see task_counters) and the machine's busy and idle time; counters_after adds
# them to the run's line in $results (server_switches: voluntary and involuntary, summed over the
# threads; server_task_cpu_us: CPU time per thread id; server_runqueue_us: the threads' time
# runnable but waiting for a processor; machine_ticks: busy and idle).
counters_before() {
  lines_before=$(wc -l <"$results")
  task_counters "$1" >"$work/tasks.before"
  machine_before=$(machine_ticks)
}
counters_after() {
  local machine_after fields
  task_counters "$1" >"$work/tasks.after"
  machine_after=$(machine_ticks)
  fields=$(task_deltas "$work/tasks.before" "$work/tasks.after" | jq -Rsc \
    --argjson busy "$(awk -v a="$machine_after" -v b="$machine_before" 'BEGIN { split(a, x); split(b, y); print x[1] - y[1] }')" \
    --argjson idle "$(awk -v a="$machine_after" -v b="$machine_before" 'BEGIN { split(a, x); split(b, y); print x[2] - y[2] }')" \
    '[split("\n")[] | select(length > 0) | split(" ") | map(tonumber)]
     | {server_switches: {voluntary: (map(.[4]) | add // 0), involuntary: (map(.[5]) | add // 0)},
        server_task_cpu_us: (map({key: "\(.[1])", value: .[2]}) | from_entries),
        server_runqueue_us: (map(.[3]) | add // 0),
        machine_ticks: {busy: $busy, idle: $idle}}')
  # The run's own line is the last one; a run that wrote none is left alone.
  [ "$(wc -l <"$results")" -gt "$lines_before" ] || return 0
  jq -c --argjson add "$fields" '. + $add' <(tail -n 1 "$results") >"$work/last.json" &&
    { head -n -1 "$results"; cat "$work/last.json"; } >"$work/results.new" &&
    cat "$work/results.new" >"$results"
}

# run SERVER LABEL ARGS...: one tilara-bench run against SERVER, recorded under LABEL; a run that
# reports errors is shown whole, and the comparison goes on.
run() {
  local server=$1 label=$2
  shift 2
  [[ "$server" != nginx* ]] || pids_of[$server]=$(nginx_processes)
  counters_before "${pids_of[$server]}"
  timeout $((duration + 200)) "$build/tilara-bench" --port "${port_of[$server]}" \
    --server-pid "${pids_of[$server]}" --label "$label" --json "$results" --user-prefix bench \
    --users "$users" --password "$BENCH_PASSWORD" --clients "$clients" "$@" >"$work/last.txt" ||
    { echo "  $label $* reported errors:"; sed 's/^/    /' "$work/last.txt"; }
  counters_after "${pids_of[$server]}"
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
if part resumed; then
  echo "login page, resumed..."
  page_turns "" "--resume"
fi
if part full; then
  echo "login page, full handshakes..."
  servers_full=$servers servers="$servers nginx-chain"
  page_turns "" "--no-resume"
  servers=$servers_full
fi
if part tls12; then
  echo "login page, resumed, TLS 1.2 at most (for reference)..."
  servers_tls12=$servers servers="nginx tilara tilara-perconn"
  page_turns "-tls12" "--resume --tls12"
  servers=$servers_tls12
fi
if part polls; then
  echo "/newmessages polls beside nginx's login page, resumed..."
  entries=("nginx:nginx-beside-polls:--scenario page --path /login --resume")
  for s in $servers; do [ "$s" = nginx ] || entries+=("$s:$s:--scenario poll --resume"); done
  turns "${entries[@]}"
fi
if part 64; then
  echo "login page, resumed, 64 clients..."
  page_turns "-64" "--resume --clients 64"
fi

# run_wrk SERVER LABEL: one wrk run of a slice, recorded like tilara-bench's runs (handshakes
# "wrk", which resumes its TLS sessions).
run_wrk() {
  local server=$1 label=$2 pids before after out requests errors
  [ "$server" != nginx ] || pids_of[nginx]=$(nginx_processes)
  pids=${pids_of[$server]}
  counters_before "$pids"
  before=$(cpu_seconds "$pids")
  # wrk takes whole seconds only.
  out=$(timeout $((duration + 60)) wrk -t2 -c32 -d"$(awk -v s="$slice" 'BEGIN { printf "%d", s < 1 ? 1 : s + 0.5 }')s" --latency \
    "https://127.0.0.1:${port_of[$server]}/login" 2>&1) || true
  after=$(cpu_seconds "$pids")
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  errors=$(awk '/Socket errors/ { gsub(",", ""); n += $4 + $6 + $8 + $10 }
    /Non-2xx/ { n += $NF } END { print n + 0 }' <<<"$out")
  jq -nc --arg server "$label" --argjson requests "${requests:-0}" --argjson errors "$errors" \
    --argjson elapsed "$(awk '/requests in/ { sub(",", "", $4); e = $4 + 0 } END { print e + 0 }' <<<"$out")" \
    --argjson p50 "$(wrk_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")" \
    --argjson p99 "$(wrk_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")" \
    --argjson cpu "$(awk -v a="$after" -v b="$before" 'BEGIN { print a - b }')" \
    '{scenario: "page", label: $server, handshakes: "wrk", clients: 32, requests: $requests,
      errors: $errors, elapsed_s: $elapsed, latency_p50_ms: $p50, latency_p99_ms: $p99,
      server_cpu_s: $cpu, tls: "wrk"}' >>"$results"
  counters_after "$pids"
  [ "$errors" = 0 ] || { echo "  $label wrk reported errors:"; sed 's/^/    /' <<<"$out"; }
}
if part wrk; then
  echo "login page with wrk -t2 -c32 (keep-alive refused, so a new connection per request)..."
  wrk_servers="nginx tilara"
  [ -z "$baseline" ] || wrk_servers="$wrk_servers tilara-baseline"
  for r in $(seq 1 "$rounds"); do
    for s in $wrk_servers; do run_wrk "$s" "$s"; done
  done
fi
if part store; then
  echo "/newmessages polls with 1,000 and with $big_store stored messages, resumed..."
  turns "tilara-1k:tilara-1k:--scenario poll --resume" "tilara-1m:tilara-1m:--scenario poll --resume"
fi
if part users; then
  echo "$polling_users users polling once a second..."
  run tilara-1k tilara-1k --scenario users --users "$polling_users" --duration $((duration * 2)) \
    --resume
fi

if part chat; then
  echo "chat: 40 users polling once a second, 10 of them sending..."
  chat_servers=tilara
  [ -z "$baseline" ] || chat_servers="tilara tilara-baseline"
  for s in $chat_servers; do
    run "$s" "$s" --scenario chat --users 40 --senders 10 --send-interval 500 \
      --duration $((duration * 2)) --resume
  done
fi
if part hold; then
  echo "$waiters synchronous transmits held waiting while $clients clients poll..."
  run tilara tilara --scenario hold --waiters "$waiters" --hold "$duration" --duration "$duration" \
    --resume
fi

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
echo "=== Where the time goes (over all turns: the machine's idle share while the server ran; the"
echo "    server's context switches per request, its own waits + the system's preemptions; its"
echo "    threads' time per request runnable but waiting for a processor; each thread's share of the"
echo "    server's CPU, busiest first; '-' where not measured)"
jq -rs '
  [.[] | select((.scenario == "page" or .scenario == "poll") and .machine_ticks != null)]
  | group_by([.label, .scenario, .handshakes])[]
  | (map(.requests) | add) as $n
  | (map(.machine_ticks.busy) | add) as $busy
  | (map(.machine_ticks.idle) | add) as $idle
  | (reduce (.[] | .server_task_cpu_us | to_entries[]) as $e ({}; .[$e.key] += $e.value)) as $ticks
  | ([$ticks[]] | add) as $total
  | [ .[0].label, .[0].scenario, .[0].handshakes,
      (if $busy + $idle > 0 then "\($idle * 100 / ($busy + $idle) | floor)%" else "-" end),
      (if $n > 0 then (map(.server_switches.voluntary) | add) / $n * 100 | round / 100 else "-" end),
      (if $n > 0 then (map(.server_switches.involuntary) | add) / $n * 100 | round / 100 else "-" end),
      (if $n > 0 then (map(.server_runqueue_us) | add) / $n | round else "-" end),
      (if $total > 0 then [$ticks[] | select(. > 0)] | sort | reverse | .[:4]
         | map("\(. * 100 / $total | round)%") | join(" ") else "-" end) ]
  | @tsv' "$results" |
  (printf 'label\tscenario\thandshakes\tidle\tswitches/req(own)\t(preempted)\trunqueue_us/req\tthreads\n'; cat) |
  column -t -s $'\t'
echo
jq -r 'select(.scenario == "chat") | "\(.label) chat: \(.poll_requests) polls and \(.send_requests) sends, \(.errors) errors; send to the recipient'"'"'s poll p50/p99: async \(.async_send_to_poll_p50_ms)/\(.async_send_to_poll_p99_ms) ms, sync \(.sync_send_to_poll_p50_ms)/\(.sync_send_to_poll_p99_ms) ms; sync reply after that poll p50/p99/max: \(.sync_reply_after_poll_p50_ms)/\(.sync_reply_after_poll_p99_ms)/\(.sync_reply_after_poll_max_ms) ms; \(.messages_undelivered) undelivered"' "$results"
jq -r 'select(.scenario == "users") | "\(.label): \(.users) users polling once a second: \(.requests) polls, \(.errors) errors, p50/p99/max \(.latency_p50_ms)/\(.latency_p99_ms)/\(.latency_max_ms) ms, server CPU \(.server_cpu_ms_per_1k_requests | floor) ms per 1000 polls"' "$results"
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

# cpu LABEL SCENARIO HANDSHAKES: the server's CPU time per request over all turns, in microseconds.
cpu() {
  jq -rs --arg l "$1" --arg s "$2" --arg h "$3" \
    '[.[] | select(.label == $l and .scenario == $s and .handshakes == $h)]
     | (map(.requests) | add) as $n
     | if length == 0 or $n == 0 then 0 else (map(.server_cpu_s // 0) | add) * 1000000 / $n end' \
    "$results"
}
# goal_pair LABEL SCENARIO HANDSHAKES OTHER_LABEL [OTHER_SCENARIO]: requests per second and, in
# brackets, server CPU per request of OTHER_LABEL over LABEL (above 1: LABEL needs less CPU).
goal_pair() {
  local s2=${5:-$2}
  r=$(ratio "$(rate "$1" "$2" "$3")" "$(rate "$4" "$s2" "$3")")
  c=$(ratio "$(cpu "$4" "$s2" "$3")" "$(cpu "$1" "$2" "$3")")
}

tilara_resumed=$(rate tilara page resumed)
r4=$(ratio "$tilara_resumed" "$(rate tilara-perconn page resumed)")
r6=$(ratio "$(rate tilara-tls12 page resumed)" "$(rate tilara-perconn-tls12 page resumed)")
r_store=$(ratio "$(rate tilara-1m poll resumed)" "$(rate tilara-1k poll resumed)")
users_p99=$(figure users latency_p99_ms tilara-1k)
users_errors=$(figure users errors tilara-1k)
[ "$(figure users requests tilara-1k)" != 0 ] || users_p99=n/a
sync_p99=$(figure chat sync_reply_after_poll_p99_ms)
[ "$(figure chat sync_reply_after_poll_count)" != 0 ] || sync_p99=n/a
# The kernel's own peak (VmHWM, reset at the start of the run) when it could be reset, else the
# peak of the samples.
hold_rss=$(figure hold server_vmhwm_mib)
[ "$hold_rss" != 0 ] || hold_rss=$(figure hold server_peak_rss_mib)
hold_polls=$(figure hold poll_requests)
if ! part hold; then hold_rss=n/a hold_polls=n/a; fi

echo
echo "=== Goals (ratios of requests per second in this run; in brackets the same ratio in server"
echo "    CPU per request, which other load on the machine disturbs less)"
row() { printf '%10s %8s  %-7s %-8s %s\n' "$@"; }
row figure "(CPU)" target verdict goal
goal_pair tilara page resumed nginx
row "$r" "($c)" ">= 1.15" "$(verdict "$r" 1.15 min)" "login page, resumed, TLS 1.3: Тилара / nginx"
goal_pair tilara page full nginx
row "$r" "($c)" ">= 1.05" "$(verdict "$r" 1.05 min)" "login page, full handshakes: Тилара / nginx"
goal_pair tilara page full nginx-chain
row "$r" "($c)" "" "" "  for reference: the same / nginx sending Тилара's chain (its certificate and the CA's)"
goal_pair tilara-tls12 page resumed nginx-tls12
row "$r" "($c)" ">= 1.10" "$(verdict "$r" 1.10 min)" "login page, resumed, TLS 1.2: Тилара / nginx"
goal_pair tilara poll resumed nginx-beside-polls page
row "$r" "($c)" ">= 1.20" "$(verdict "$r" 1.20 min)" "/newmessages polls, resumed: Тилара / nginx's login page"
goal_pair tilara-1m poll resumed tilara-1k
row "$r_store" "($c)" ">= 0.95" "$(verdict "$r_store" 0.95 min)" "/newmessages with $big_store stored messages / with 1,000"
goal_pair tilara-64 page resumed nginx-64
row "$r" "($c)" ">= 1.15" "$(verdict "$r" 1.15 min)" "login page, resumed, 64 clients: Тилара / nginx"
goal_pair tilara page wrk nginx
row "$r" "($c)" ">= 1.15" "$(verdict "$r" 1.15 min)" "login page, wrk -t2 -c32: Тилара / nginx (CPU >= 1.10)"
# switches LABEL SCENARIO HANDSHAKES: the server's context switches (its own waits and the
# system's preemptions) per request over all turns.
switches() {
  jq -rs --arg l "$1" --arg s "$2" --arg h "$3" \
    '[.[] | select(.label == $l and .scenario == $s and .handshakes == $h and .server_switches != null)]
     | (map(.requests) | add) as $n
     | if length == 0 or $n == 0 then "n/a"
       else (map(.server_switches.voluntary + .server_switches.involuntary) | add) / $n * 100
         | round / 100 end' "$results"
}
w_switches=$(switches tilara page wrk)
row "$w_switches" "" "<= 0.6" "$(verdict "$w_switches" 0.6 max)" "context switches per request with wrk -t2 -c32 (nginx $(switches nginx page wrk))"
users_ok=$(verdict "$users_p99" 25 max)
[ "$users_errors" = 0 ] || users_ok="NOT met"
row "$users_p99" "" "<= 25" "$users_ok" "$polling_users users polling once a second: p99 of a poll (ms), $users_errors errors"
echo "Earlier goals:"
row "$r4" "" ">= 10" "$(verdict "$r4" 10 min)" "login page, resumed: shared / per-connection TLS context"
row "$sync_p99" "" "<= 50" "$(verdict "$sync_p99" 50 max)" "synctransmit reply after the recipient's poll, p99 (ms)"
row "$hold_rss" "" "< 200" "$(verdict "$hold_rss" 199.99 max)" "$waiters waiting synctransmits: server's peak memory (MiB)"
row "$hold_polls" "" "> 0" "$(verdict "$hold_polls" 1 min)" "  ... polls served while they waited (errors: $(figure hold poll_errors))"
row "$r6" "" "" "" "for reference, TLS 1.2: login page, resumed: shared / per-connection"
if [ -n "$baseline" ]; then
  row "$(ratio "$tilara_resumed" "$(rate tilara-baseline page resumed)")" "" "" "" \
    "this build / BENCH_BASELINE: login page, resumed"
  goal_pair tilara page full tilara-baseline
  row "$r" "($c)" "" "" "this build / BENCH_BASELINE: login page, full handshakes"
  row "$(ratio "$(rate tilara poll resumed)" "$(rate tilara-baseline poll resumed)")" "" "" "" \
    "this build / BENCH_BASELINE: /newmessages polls, resumed"
  goal_pair tilara page wrk tilara-baseline
  row "$r" "($c)" "" "" "this build / BENCH_BASELINE: login page, wrk -t2 -c32"
  row "$(figure chat sync_reply_after_poll_p99_ms tilara-baseline)" "" "" "" \
    "BENCH_BASELINE: synctransmit reply after the recipient's poll, p99 (ms)"
fi
if [ -n "${BENCH_RESULTS:-}" ]; then echo "All figures: $results"; fi
