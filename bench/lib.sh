# Shell helpers shared by bench/compare.sh and bench/smoke.sh (sourced, not run): a throw-away
# server folder made by `tilara-server init`, started and stopped by process id.

# The accounts of a benchmark: bench1..benchN, all with this password. It is stored as plain text
# in the folder's users.json (which the server compares in constant time) on purpose: an argon2id
# check per login would measure the password hash, not the server.
BENCH_PASSWORD="bench-password"

# make_tilara_folder DIR SERVER_BINARY PORT USERS PER_CONNECTION(true|false); a SERVER_BINARY
# ending in .exe is the Windows program, run under wine. All clients of a benchmark come from
# 127.0.0.1, a large store is loaded and a few users send as fast as they can on purpose, so the
# limits against a hostile client or sender (where the configuration has them) are set out of the
# way.
make_tilara_folder() {
  local dir=$1 binary=$2 port=$3 users=$4 per_connection=$5 i
  mkdir -p "$dir"
  case $binary in
    *.exe)
      cp "$binary" "$dir/tilara-server.exe"
      wine "$dir/tilara-server.exe" init >/dev/null
      ;;
    *)
      cp "$binary" "$dir/tilara-server"
      "$dir/tilara-server" init >/dev/null
      ;;
  esac
  local config=$dir/config/webserver.json
  sed -i -e 's/^\( *"BindAddress": \)"[^"]*"/\1"127.0.0.1"/' \
    -e "s/^\\( *\"BindPort\": \\)[0-9]*/\\1$port/" \
    -e 's/^\( *"DebugMode": \)[a-z]*/\1false/' \
    -e "s/^\\( *\"TLSContextPerConnection\": \\)[a-z]*/\\1$per_connection/" \
    -e 's/^\( *"MaxConnections": \)[0-9]*/\1100000/' \
    -e 's/^\( *"MaxConnectionsPerAddress": \)[0-9]*/\1100000/' \
    -e 's/^\( *"MaxMessageStoreSize": \)[0-9]*/\12147483647/' \
    -e 's/^\( *"MaxSenderStoreShare": \)[0-9]*/\1100/' \
    -e 's/^\( *"MaxMessagesPerSecond": \)[0-9]*/\10/' "$config"
  # Every simulated user comes from 127.0.0.1, so the limits meant for one machine are lifted.
  for line in '"BindAddress": "127.0.0.1"' "\"BindPort\": $port," '"DebugMode": false' \
    "\"TLSContextPerConnection\": $per_connection"; do
    grep -qF "$line" "$config" || { echo "cannot set $line in $config" >&2; return 1; }
  done
  # An older build (BENCH_BASELINE) has no connection limits, so its configuration lacks them.
  if grep -qF '"MaxConnections":' "$config"; then
    for line in '"MaxConnections": 100000,' '"MaxConnectionsPerAddress": 100000,'; do
      grep -qF "$line" "$config" || { echo "cannot set $line in $config" >&2; return 1; }
    done
  fi
  {
    echo '{"Users": ['
    for i in $(seq 1 "$users"); do
      [ "$i" = 1 ] || echo ','
      printf '{"UID": "bench%d", "Login": "bench%d", "Password": "%s", "DisplayName": "Bench %d"}' \
        "$i" "$i" "$BENCH_PASSWORD" "$i"
    done
    echo ']}'
  } >"$dir/config/users.json"
}

# port_taken PORT: true when something already accepts on 127.0.0.1:PORT.
port_taken() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# wait_for_port PORT [SECONDS]: true once something accepts on 127.0.0.1:PORT (within SECONDS,
# default BENCH_START_SECONDS or 15: a server that loads a large store on a busy machine, or runs
# under wine, may need more).
wait_for_port() {
  local port=$1 i
  for i in $(seq 1 $((${2:-${BENCH_START_SECONDS:-15}} * 10))); do
    if port_taken "$port"; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$port" >&2
  return 1
}

# start_server PORT LOG COMMAND...: starts COMMAND in the background (its pid in SERVER_PID) and
# waits until it accepts on PORT. Fails when PORT is taken already, so that another program on it
# is never measured in its place, and when the server has ended instead of listening.
start_server() {
  local port=$1 log=$2
  shift 2
  if port_taken "$port"; then
    echo "127.0.0.1:$port is in use by another program; choose other ports (BENCH_PORT)" >&2
    return 1
  fi
  "$@" >"$log" 2>&1 &
  SERVER_PID=$!
  if ! wait_for_port "$port" "${START_SECONDS:-}" || ! alive "$SERVER_PID"; then
    cat "$log" >&2
    return 1
  fi
}

# start_tilara DIR PORT: starts DIR/tilara-server (DIR/tilara-server.exe under wine, given a
# minute for wine's start) in the background; its pid in TILARA_PID.
start_tilara() {
  if [ -f "$1/tilara-server.exe" ]; then
    START_SECONDS=60 start_server "$2" "$1/server.log" wine "$1/tilara-server.exe" || return 1
  else
    start_server "$2" "$1/server.log" "$1/tilara-server" || return 1
  fi
  TILARA_PID=$SERVER_PID
}

# alive PID: the process exists and is not a zombie waiting to be reaped.
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# stop_pid PID: SIGTERM, then SIGKILL after 10 seconds; reaps it when it is our child.
stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] && alive "$pid" || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 100); do
    alive "$pid" || break
    sleep 0.1
  done
  alive "$pid" && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

# pick_free_ports N: prints the first of N consecutive ports in 20000..29999 on which nothing
# listens on 127.0.0.1 right now.
pick_free_ports() {
  local count=$1 base i k ok
  for i in $(seq 1 50); do
    base=$((20000 + RANDOM % (10000 - count)))
    ok=1
    for k in $(seq 0 $((count - 1))); do
      if port_taken $((base + k)); then ok=0; break; fi
    done
    if [ "$ok" = 1 ]; then
      echo "$base"
      return 0
    fi
  done
  return 1
}

# cpu_seconds PID[,PID...]: user and system CPU time of the processes so far, in seconds.
cpu_seconds() {
  local pid total=0 ticks
  for pid in ${1//,/ }; do
    ticks=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{ print $12 + $13 }') || ticks=0
    total=$((total + ${ticks:-0}))
  done
  awk -v t="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", t / hz }'
}

# task_counters PID[,PID...]: per thread of the processes, one line "PID TID CPU_US RUNQUEUE_US
# VOLUNTARY INVOLUNTARY": microseconds on a processor and waiting for one while runnable so far
# (/proc/.../schedstat, exact where the ticks of /proc/.../stat come in 10 ms steps), and context
# switches so far (the thread's own waits, the system's preemptions). A thread that ended
# meanwhile takes its counts with it: the servers measured keep their threads for their run.
task_counters() {
  local pid task
  for pid in ${1//,/ }; do
    for task in /proc/"$pid"/task/*; do
      [ -r "$task/schedstat" ] || continue
      printf '%s %s %s %s\n' "$pid" "${task##*/}" \
        "$(awk '{ printf "%d %d", $1 / 1000, $2 / 1000 }' "$task/schedstat" 2>/dev/null)" \
        "$(awk '/^voluntary_ctxt_switches/ { v = $2 } /^nonvoluntary_ctxt_switches/ { n = $2 }
          END { print v + 0, n + 0 }' "$task/status" 2>/dev/null)"
    done
  done
}

# task_deltas BEFORE AFTER: what task_counters printed twice, the same fields for the time between
# (threads in both only).
task_deltas() {
  awk 'NR == FNR { c[$2] = $3; q[$2] = $4; v[$2] = $5; n[$2] = $6; next }
    ($2 in c) { print $1, $2, $3 - c[$2], $4 - q[$2], $5 - v[$2], $6 - n[$2] }' "$1" "$2"
}

# machine_ticks: the whole machine's CPU ticks so far, "BUSY IDLE" (idle with I/O wait).
machine_ticks() {
  awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 + $9, $5 + $6; exit }' /proc/stat
}

# wrk_ms TEXT: a wrk latency ("612.00us", "1.23ms", "1.02s") in milliseconds.
wrk_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /m$/) n *= 60000;
    else if (v ~ /s$/) n *= 1000
    printf "%.2f", n }'
}
