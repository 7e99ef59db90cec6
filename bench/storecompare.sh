#!/usr/bin/env bash
# The message store's figures over HTTPS, one run on one machine, the same certificate and client
# (tilara-bench) for every server:
# - journal: asynchronous transmits per second against a server that keeps its messages across
#   restarts ("KeepMessages": true, the default) and one that writes nothing ("KeepMessages": false);
# - polls: "/newmessages" polls per second against a server with 1,000 sessions of 100 users and
#   10^6 stored messages and one with 10 sessions of 10 users and 10^3 messages.
# The two servers of a comparison take turns ($BENCH_ROUNDS slices each), so that other work on the
# machine weighs on both alike. Prints every server's figures and the ratios with their goals.
#
# Environment: TILARA_BUILD_DIR (default build/, with tilara-server and tilara-bench), TILARA_SERVER
# (the server binary to measure, default the build's), BENCH_PARTS (default "journal polls"),
# BENCH_DURATION (seconds per server, default 8), BENCH_ROUNDS (default 4), BENCH_CLIENTS (default
# 16), BENCH_MESSAGES (the large store, default 1000000), BENCH_SESSIONS (its sessions, default
# 1000), BENCH_PORT (first of four consecutive ports; default free ones), BENCH_RESULTS (a file
# that receives every run's JSON line), BENCH_KEEP=1 (keep the folder).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

build=${TILARA_BUILD_DIR:-$root/build}
server=${TILARA_SERVER:-$build/tilara-server}
parts=${BENCH_PARTS:-journal polls}
duration=${BENCH_DURATION:-8}
rounds=${BENCH_ROUNDS:-4}
clients=${BENCH_CLIENTS:-16}
big_store=${BENCH_MESSAGES:-1000000}
big_sessions=${BENCH_SESSIONS:-1000}
port=${BENCH_PORT:-$(pick_free_ports 4)}
users=64

for tool in "$server" "$build/tilara-bench"; do
  [ -x "$tool" ] || { echo "missing $tool: build it first (cmake --preset default && cmake --build --preset default)" >&2; exit 1; }
done
command -v jq >/dev/null || { echo "jq is needed (apt-get install jq)" >&2; exit 1; }

work=$(mktemp -d /tmp/tilara-storecompare.XXXXXX)
results=${BENCH_RESULTS:-$work/results.jsonl}
: >"$results"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

declare -A port_of pid_of users_of
# server NAME PORT USERS [MESSAGES]: a folder for NAME with USERS accounts (and MESSAGES delivered
# messages among them in database/messages), the first folder's certificate, started.
server() {
  local name=$1 p=$2 n=$3 messages=${4:-0}
  make_tilara_folder "$work/$name" "$server" "$p" "$n" false
  if [ -e "$work/cert/server.crt" ]; then
    cp "$work/cert/server.crt" "$work/cert/server.key" "$work/cert/ca.crt" "$work/$name/"
  else
    mkdir -p "$work/cert"
    cp "$work/$name/server.crt" "$work/$name/server.key" "$work/$name/ca.crt" "$work/cert/"
  fi
  if [ "$messages" -gt 0 ]; then
    mkdir -p "$work/$name/database"
    "$build/tilara-bench" --write-messages "$work/$name/database/messages" --user-prefix bench \
      --users "$n" --messages "$messages"
  fi
  port_of[$name]=$p users_of[$name]=$n
}
start() {  # start NAME
  start_tilara "$work/$1" "${port_of[$1]}"
  pid_of[$1]=$TILARA_PID
  pids+=("$TILARA_PID")
}

# turns "NAME:ARGS" ...: each entry runs a slice of ${duration}s / $rounds, in turn, $rounds times.
slice=$(awk -v d="$duration" -v r="$rounds" 'BEGIN { printf "%.2f", d / r }')
turns() {
  local r entry name args
  for r in $(seq 1 "$rounds"); do
    for entry in "$@"; do
      IFS=: read -r name args <<<"$entry"
      # shellcheck disable=SC2086
      timeout $((duration + 300)) "$build/tilara-bench" --port "${port_of[$name]}" \
        --server-pid "${pid_of[$name]}" --label "$name" --json "$results" --user-prefix bench \
        --users "${users_of[$name]}" --password "$BENCH_PASSWORD" --clients "$clients" \
        --duration "$slice" $args >"$work/last.txt" ||
        { echo "  $name $args reported errors:"; sed 's/^/    /' "$work/last.txt"; }
    done
  done
}

# rate LABEL: requests per second over all of LABEL's slices; cpu LABEL: server CPU per request (µs).
rate() {
  jq -rs --arg l "$1" '[.[] | select(.label == $l)]
    | if length == 0 then 0 else (map(.requests) | add) / (map(.elapsed_s) | add) end' "$results"
}
cpu() {
  jq -rs --arg l "$1" '[.[] | select(.label == $l)] | (map(.requests) | add // 0) as $n
    | if $n == 0 then 0 else (map(.server_cpu_s // 0) | add) * 1000000 / $n end' "$results"
}
errors() { jq -rs --arg l "$1" '[.[] | select(.label == $l) | .errors] | add // 0' "$results"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
verdict() { awk -v v="$1" -v g="$2" 'BEGIN { if (v == "n/a") print "no figure"; else print (v + 0 >= g + 0) ? "met" : "NOT met" }'; }
figures() {  # figures LABEL WHAT
  printf '  %-14s %8.0f %s/s, server CPU %6.0f µs per request, %s errors\n' \
    "$1" "$(rate "$1")" "$2" "$(cpu "$1")" "$(errors "$1")"
}

# compared A B WHAT GOAL TEXT: both servers' figures, and A's rate over B's against GOAL with the
# same ratio in server CPU per request (B's over A's) beside it.
compared() {
  local r
  figures "$1" "${3}s"
  figures "$2" "${3}s"
  r=$(ratio "$(rate "$1")" "$(rate "$2")")
  summary+=("$(printf '%10s  %-8s %-8s %s' "$r" ">= $4" "$(verdict "$r" "$4")" "$5")")
  summary+=("$(printf '%10s  %-8s %-8s %s' "$(ratio "$(cpu "$2")" "$(cpu "$1")")" "" "" \
    "  the same in server CPU per $3 ($2 / $1)")")
}

echo "Machine: $(nproc) cores, $(uname -sr), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Each comparison: $clients clients, a new TLS connection per request (resumed), ${duration}s" \
  "per server in $rounds turns."
summary=()
for part in $parts; do
  case $part in
    journal)
      server journal "$port" "$users"
      server nojournal $((port + 1)) "$users"
      sed -i 's/^\( *"KeepMessages": \)true/\1false/' "$work/nojournal/config/webserver.json"
      grep -qF '"KeepMessages": false' "$work/nojournal/config/webserver.json" ||
        { echo "cannot turn the journal off in $work/nojournal" >&2; exit 1; }
      start journal
      start nojournal
      echo "asynctransmit, journal on and off..."
      turns "journal:--scenario transmit --resume" "nojournal:--scenario transmit --resume"
      compared journal nojournal transmit 0.90 "transmits per second, journal / none"
      ;;
    polls)
      server few $((port + 2)) 10 1000
      server many $((port + 3)) 100 "$big_store"
      start few
      start many
      echo "/newmessages, 10 sessions and 1,000 messages against $big_sessions sessions and" \
        "$big_store messages..."
      turns "few:--scenario poll --resume --sessions 10 --cookie-file $work/few.cookies" \
        "many:--scenario poll --resume --sessions $big_sessions --cookie-file $work/many.cookies"
      compared many few poll 0.95 \
        "polls per second, $big_sessions sessions and $big_store messages / 10 and 1,000"
      ;;
    *) echo "unknown part $part (journal, polls)" >&2; exit 1 ;;
  esac
done
echo
echo "=== Goals (load average now $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%s\n' "${summary[@]}"
if [ -n "${BENCH_RESULTS:-}" ]; then echo "All figures: $results"; fi
