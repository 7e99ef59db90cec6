#!/usr/bin/env bash
# The long robustness runs, each on 127.0.0.1 only and bounded in size and time. The figures they
# print go into docs/ROBUSTNESS.md.
#
#   scripts/robustness.sh slowloris [connections]     in-process attack, default 3000 connections
#   scripts/robustness.sh hostile [connections]       a hostile LAN user: connection flood from
#                                                     127.0.0.2 (default 1100), body bombs, message
#                                                     flood, unread replies
#   scripts/robustness.sh slowhttptest [conns] [s]    Debian's slowhttptest against the program
#   scripts/robustness.sh soak [seconds]              twenty users messaging, default 600 s
#   scripts/robustness.sh crash [kills]               SIGKILL while logging in and out, default 200
#   scripts/robustness.sh tls-scan                    testssl.sh against the sample configuration
#   scripts/robustness.sh all
#
# TILARA_BUILD_DIR picks the build (default: build/, the release preset); missing targets are
# built there.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${TILARA_BUILD_DIR:-$repo/build}

need_targets() {
  local missing=()
  for t in "$@"; do [ -x "$build/$t" ] || missing+=("$t"); done
  [ ${#missing[@]} -eq 0 ] && return
  if [ ! -f "$build/CMakeCache.txt" ]; then cmake --preset default >/dev/null; fi
  cmake --build "$build" -j "$(nproc)" --target "${missing[@]}"
}

need_package() {  # command, Debian package
  command -v "$1" >/dev/null 2>&1 && return
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$2"
}

# A gtest binary with its size set through the environment; prints its figures line.
run_test() {  # binary, variable, value
  local log
  log=$(mktemp)
  if env "$2=$3" timeout 7200 "$build/$1" >"$log" 2>&1; then
    grep '^\[ figures' "$log" | sed 's/^\[ figures  \] //'
    rm -f "$log"
  else
    cat "$log"
    rm -f "$log"
    return 1
  fi
}

# shellcheck source=../bench/lib.sh
. "$repo/bench/lib.sh"

# A program folder from `init` (the sample configuration) on 127.0.0.1 and a free port, with
# the accounts bench1 and bench2; the server started. Sets $folder, $port and $TILARA_PID.
start_server() {
  folder=$(mktemp -d /tmp/tilara-robust-XXXXXX)
  port=$(pick_free_ports 1)
  make_tilara_folder "$folder" "$build/tilara-server" "$port" 2 false
  start_tilara "$folder" "$port"
}

stop_server() {
  stop_pid "$TILARA_PID"
  rm -rf "$folder"
}

cmd_slowloris() {
  need_targets slowclient_test
  echo "== slow-loris, in-process, ${1:-3000} connections"
  run_test slowclient_test TILARA_SLOWLORIS_CONNECTIONS "${1:-3000}"
}

cmd_hostile() {
  need_targets hostile_test tilara-server
  echo "== a hostile user: flood of ${1:-1100} connections from 127.0.0.2, bombs, unread replies"
  run_test hostile_test TILARA_HOSTILE_FLOOD "${1:-1100}"
}

cmd_slowhttptest() {
  local conns=${1:-3000} seconds=${2:-60}
  need_targets tilara-server
  need_package slowhttptest slowhttptest
  echo "== slowhttptest: $conns slow-loris connections for $seconds s against tilara-server"
  start_server
  trap stop_server EXIT
  slowhttptest -H -c "$conns" -r 500 -i 10 -x 24 -s 8192 -l "$seconds" -p 5 -t GET \
    -u "https://127.0.0.1:$port/login" -g -o "$folder/slowhttptest" >"$folder/slowhttptest.log" 2>&1 &
  local attack=$!
  # The normal user: logs in, then polls every half second while the attack runs.
  local cookie times=() failures=0 threads_max=0
  cookie=$(curl -sk -D - -o /dev/null -d "login=bench1&password=$BENCH_PASSWORD" \
    "https://127.0.0.1:$port/login" | sed -n 's/^Set-Cookie: session=\([0-9a-f]*\);.*/\1/p' | head -1)
  local end=$((SECONDS + seconds))
  while [ $SECONDS -lt $end ] && kill -0 $attack 2>/dev/null; do
    local out
    out=$(curl -sk -m 30 -o /dev/null -w '%{http_code} %{time_total}' \
      -H "Cookie: session=$cookie" "https://127.0.0.1:$port/newmessages" || echo "000 30")
    [ "${out%% *}" = 200 ] || failures=$((failures + 1))
    times+=("${out#* }")
    local t
    t=$(awk '/^Threads:/ {print $2}' "/proc/$TILARA_PID/status")
    [ "$t" -gt "$threads_max" ] && threads_max=$t
    sleep 0.5
  done
  wait $attack || true
  local held
  held=$(awk -F, 'NR>1 && $4+0 > m {m=$4+0} END {print m+0}' "$folder/slowhttptest.csv" 2>/dev/null || echo "?")
  printf '%s\n' "${times[@]}" | sort -n | awk -v f="$failures" -v h="$held" -v th="$threads_max" '
    {a[NR]=$1} END {printf "attack: up to %s connections held at once; server threads up to %d; " \
      "normal user: %d polls, %d failed, latency median %.0f ms, max %.0f ms\n", h, th, NR, f,
      a[int((NR+1)/2)]*1000, a[NR]*1000}'
  alive "$TILARA_PID" || { echo "the server died" >&2; return 1; }
}

cmd_soak() {
  need_targets soak_test
  echo "== soak, ${1:-600} s"
  run_test soak_test TILARA_SOAK_SECONDS "${1:-600}"
}

cmd_crash() {
  need_targets crashsafety_test tilara-server
  echo "== crash safety, ${1:-200} kills"
  run_test crashsafety_test TILARA_CRASH_KILLS "${1:-200}"
}

cmd_tls_scan() {
  need_targets tilara-server
  need_package testssl testssl.sh
  echo "== testssl.sh against the sample configuration and the init certificate"
  start_server
  trap stop_server EXIT
  local report=$build/testssl-report.txt
  testssl --quiet --color 0 --warnings batch --sneaky "127.0.0.1:$port" >"$report" 2>&1 || true
  # Protocols, cipher categories, the server's order, and whatever it flags.
  grep -E 'offered|NOT ok|VULNERABLE|too long|Has server cipher order|Negotiated' "$report" |
    sed 's/  */ /g'
  echo "full report: $report"
}

case "${1:-}" in
  slowloris) cmd_slowloris "${2:-}" ;;
  hostile) cmd_hostile "${2:-}" ;;
  slowhttptest) cmd_slowhttptest "${2:-}" "${3:-}" ;;
  soak) cmd_soak "${2:-}" ;;
  crash) cmd_crash "${2:-}" ;;
  tls-scan) cmd_tls_scan ;;
  all)
    cmd_slowloris
    cmd_hostile
    (cmd_slowhttptest)
    cmd_soak
    cmd_crash
    (cmd_tls_scan)
    ;;
  *)
    sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
