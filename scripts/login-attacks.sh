#!/usr/bin/env bash
# Replays, against tilara-server on 127.0.0.1 only, the attacks of a user on the same network on
# logins, sessions, TLS and secret files; each run is bounded in count and time. The figures it
# prints go into docs/ROBUSTNESS.md. Other source addresses are 127.0.0.x.
#
#   scripts/login-attacks.sh timing [samples]     wrong password for an argon2id account, unknown
#                                                 login, wrong plain-text password (default 30 each)
#   scripts/login-attacks.sh guessing [seconds]   one guesser, then 16 at once, against one account
#                                                 from one address, and a real login meanwhile
#                                                 (default 30 s each)
#   scripts/login-attacks.sh cross-site           the browser's cross-site requests, with curl
#   scripts/login-attacks.sh tls                  openssl s_client: TLS 1.1, static RSA and CBC
#                                                 suites, with an EC and an RSA key
#   scripts/login-attacks.sh secret-files         strace of init and of a server's logins: the mode
#                                                 every secret file is created with
#   scripts/login-attacks.sh all
#
# TILARA_BUILD_DIR picks the build (default: build/); a missing tilara-server is built there.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${TILARA_BUILD_DIR:-$repo/build}

# shellcheck source=../bench/lib.sh
. "$repo/bench/lib.sh"

if [ ! -x "$build/tilara-server" ]; then
  [ -f "$build/CMakeCache.txt" ] || cmake --preset default >/dev/null
  cmake --build "$build" -j "$(nproc)" --target tilara-server
fi

folder=
TILARA_PID=
cleanup() {
  stop_pid "$TILARA_PID"
  [ -z "$folder" ] || rm -rf "$folder"
}
trap cleanup EXIT

# A program folder from `init` on 127.0.0.1 and a free port with these accounts, all with the
# password "secret": a1..aN hashed with argon2id, p1..pN in plain text. Starts the server.
start_with_accounts() {  # count
  stop_pid "$TILARA_PID"
  [ -z "$folder" ] || rm -rf "$folder"
  folder=$(mktemp -d /tmp/tilara-logins-XXXXXX)
  port=$(pick_free_ports 1)
  make_tilara_folder "$folder" "$build/tilara-server" "$port" 1 false
  local hash i
  hash=$(printf 'secret' | "$folder/tilara-server" hash-password)
  {
    echo '{"Users": ['
    for i in $(seq 1 "$1"); do
      printf '{"UID": "a%d", "Login": "a%d", "Password": "%s", "DisplayName": "A%d"},\n' \
        "$i" "$i" "$hash" "$i"
      printf '{"UID": "p%d", "Login": "p%d", "Password": "secret", "DisplayName": "P%d"}' \
        "$i" "$i" "$i"
      [ "$i" = "$1" ] || echo ','
    done
    echo ']}'
  } >"$folder/config/users.json"
  start_tilara "$folder" "$port"
}

# login FROM LOGIN PASSWORD [extra curl arguments]: prints the seconds the reply took and whether
# it set a cookie.
login() {
  local from=$1 name=$2 password=$3
  shift 3
  curl -sk --max-time 30 --interface "$from" -o /dev/null -D - -w 'time %{time_total}\n' \
    --data "login=$name&password=$password" "$@" "https://127.0.0.1:$port/login" |
    awk '/^[Ss]et-[Cc]ookie: session=/ {c = 1} /^time / {t = $2} END {print t, (c ? "cookie" : "none")}'
}

# Median and mean of the numbers on standard input, one a line.
summary() {
  sort -n | awk '{v[NR] = $1; s += $1} END {printf "median %.3f s, mean %.3f s, min %.3f s, max %.3f s (%d)\n", v[int((NR + 1) / 2)], s / NR, v[1], v[NR], NR}'
}

cmd_timing() {
  local samples=${1:-30} i from
  echo "== login time: wrong password (argon2id account), unknown login, wrong plain-text password"
  start_with_accounts "$samples"
  : >"$folder/known" && : >"$folder/unknown" && : >"$folder/plain"
  # Each source address makes three attempts, each login one: the brake on guessing stays out.
  for i in $(seq 1 "$samples"); do
    from=127.0.0.$((10 + i % 240))
    login "$from" "a$i" wrong | cut -d' ' -f1 >>"$folder/known"
    login "$from" "nobody$i" wrong | cut -d' ' -f1 >>"$folder/unknown"
    login "$from" "p$i" wrong | cut -d' ' -f1 >>"$folder/plain"
  done
  echo "known login, wrong password:     $(summary <"$folder/known")"
  echo "unknown login:                   $(summary <"$folder/unknown")"
  echo "plain-text account, wrong guess: $(summary <"$folder/plain")"
}

cmd_guessing() {
  local seconds=${1:-30} end n slow i
  echo "== guessing the password of a1 from 127.0.0.2 for $seconds s, one guesser"
  start_with_accounts 2
  n=0
  end=$((SECONDS + seconds))
  while [ "$SECONDS" -lt "$end" ]; do
    login 127.0.0.2 a1 "guess$n" >/dev/null
    n=$((n + 1))
  done
  echo "attempts: $n in $seconds s ($(awk -v n="$n" -v s="$seconds" 'BEGIN {printf "%.2f", n / s}')/s)"

  echo "== the same with 16 guessers at once (address 127.0.0.2, login p1, plain text), $seconds s"
  start_with_accounts 2
  end=$((SECONDS + seconds))
  local guessers=()
  for i in $(seq 1 16); do
    (
      k=0
      while [ "$SECONDS" -lt "$end" ]; do
        login 127.0.0.2 p1 "guess$i-$k" >>"$folder/guesses"
        k=$((k + 1))
      done
    ) &
    guessers+=($!)
  done
  sleep 5
  echo "a real login of a2 from 127.0.0.3 meanwhile: $(login 127.0.0.3 a2 secret)"
  echo "a real login of p1 from 127.0.0.4 meanwhile: $(login 127.0.0.4 p1 secret)"
  wait "${guessers[@]}"
  n=$(wc -l <"$folder/guesses")
  echo "attempts: $n in $seconds s, reply times $(cut -d' ' -f1 "$folder/guesses" | summary)"
  # A refused attempt gets the same reply as a wrong password, so the guessers cannot tell which
  # of their guesses were verified: at most the free ones and then one per delay.
}

cmd_cross_site() {
  echo "== cross-site requests with the user's cookie (as a link, a redirect or a posted form)"
  start_with_accounts 1
  local cookie
  cookie=$(curl -sk -D - -o /dev/null --data 'login=p1&password=secret' \
    "https://127.0.0.1:$port/login" | sed -n 's/^[Ss]et-[Cc]ookie: session=\([0-9a-f]*\);.*/\1/p')
  for route in /newmessages "/history?contact=a1" /logout; do
    printf '%-22s cross-site: %s\n' "$route" "$(curl -sk -H 'Sec-Fetch-Site: cross-site' \
      -b "session=$cookie" "https://127.0.0.1:$port$route" | head -c 80)"
  done
  printf '%-22s cross-site: %s\n' "POST /chat" "$(curl -sk -H 'Sec-Fetch-Site: cross-site' \
    -b "session=$cookie" --data 'type=asynctransmit&target=a1&msgType=1&msgData=x' \
    "https://127.0.0.1:$port/chat" | head -c 80)"
  printf '%-22s cross-site: %s\n' "POST /login" "$(login 127.0.0.1 p1 secret -H 'Sec-Fetch-Site: cross-site')"
  printf '%-22s same-origin: %s\n' "POST /login" "$(login 127.0.0.1 p1 secret -H 'Sec-Fetch-Site: same-origin')"
  printf '%-22s same-origin: %s\n' /logout "$(curl -sk -H 'Sec-Fetch-Site: same-origin' \
    -b "session=$cookie" -D - -o /dev/null "https://127.0.0.1:$port/logout" | grep -i '^set-cookie' | cut -c1-40)"
}

# s_client ARGS...: "accepted PROTOCOL CIPHER" or "refused".
s_client() {
  local out
  out=$(timeout 20 openssl s_client -connect "127.0.0.1:$port" "$@" </dev/null 2>&1 || true)
  if grep -q '^ *Cipher is (NONE)\|Cipher is 0000\|handshake failure\|no protocols available\|alert' <<<"$out" ||
    ! grep -q 'Cipher is' <<<"$out"; then
    echo refused
  else
    echo "accepted $(grep -m1 -o 'New, [^,]*, Cipher is .*' <<<"$out")"
  fi
}

cmd_tls() {
  start_with_accounts 1
  for kind in EC RSA; do
    if [ "$kind" = RSA ]; then
      openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=localhost \
        -keyout "$folder/rsa.key" -out "$folder/rsa.crt" 2>/dev/null
      mv "$folder/rsa.key" "$folder/server.key"
      mv "$folder/rsa.crt" "$folder/server.crt"
    fi
    echo "== openssl s_client against the server with an $kind key"
    echo "TLS 1.3:                          $(s_client -tls1_3)"
    echo "TLS 1.2, default suites:          $(s_client -tls1_2)"
    echo "TLS 1.1:                          $(s_client -tls1_1 -cipher 'ALL:@SECLEVEL=0')"
    echo "TLS 1.2, static RSA (AES128-GCM): $(s_client -tls1_2 -cipher 'AES128-GCM-SHA256:@SECLEVEL=0')"
    echo "TLS 1.2, ECDHE with CBC:          $(s_client -tls1_2 -cipher 'ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:@SECLEVEL=0')"
  done
  echo "== the same with an OpenSSLConfigFile that asks for everything (MinProtocol TLSv1, ALL)"
  cat >"$folder/openssl.cnf" <<'EOF'
openssl_conf = init
[init]
ssl_conf = ssl
[ssl]
system_default = wide
[wide]
MinProtocol = TLSv1
CipherString = ALL:@SECLEVEL=0
EOF
  stop_pid "$TILARA_PID"
  OPENSSL_CONF="$folder/openssl.cnf" start_tilara "$folder" "$port"
  echo "TLS 1.1:                          $(s_client -tls1_1 -cipher 'ALL:@SECLEVEL=0')"
  echo "TLS 1.2, static RSA (AES128-GCM): $(s_client -tls1_2 -cipher 'AES128-GCM-SHA256:@SECLEVEL=0')"
  echo "TLS 1.2, default suites:          $(s_client -tls1_2)"
}

cmd_secret_files() {
  command -v strace >/dev/null || { echo "strace is missing (scripts/setup.sh installs it)"; return 1; }
  folder=$(mktemp -d /tmp/tilara-secrets-XXXXXX)
  port=$(pick_free_ports 1)
  cp "$build/tilara-server" "$folder/"
  echo "== strace of init under umask 000: how server.key and users.json are created"
  (umask 000 && strace -f -qq -e trace=openat,chmod,fchmod,fchmodat -o "$folder/init.trace" \
    "$folder/tilara-server" init >/dev/null)
  grep -E -A1 'server\.key"|users\.json"' "$folder/init.trace" | grep -v ENOENT | sed 's/^[0-9]* *//'
  echo "chmod by name: $(grep -c 'chmod(\"\|fchmodat(' "$folder/init.trace" || true)"
  ls -l "$folder/server.key" "$folder/config/users.json" | awk '{print $1, $NF}'
  echo "== strace of the server under umask 000 while a user logs in and out: the session file"
  sed -i -e 's/^\( *"BindAddress": \)"[^"]*"/\1"127.0.0.1"/' \
    -e "s/^\\( *\"BindPort\": \\)[0-9]*/\\1$port/" "$folder/config/webserver.json"
  printf '{"Users": [{"UID": "u1", "Login": "u1", "Password": "secret", "DisplayName": "U"}]}\n' \
    >"$folder/config/users.json.new"
  mv "$folder/config/users.json.new" "$folder/config/users.json"
  (umask 000 && exec strace -f -qq -e trace=openat,chmod,fchmod,fchmodat,rename \
    -o "$folder/server.trace" "$folder/tilara-server") >"$folder/server.log" 2>&1 &
  TILARA_PID=$!
  wait_for_port "$port"
  login 127.0.0.1 u1 secret >/dev/null
  curl -sk -o /dev/null "https://127.0.0.1:$port/logout"
  stop_pid "$TILARA_PID"
  grep -E 'database/' "$folder/server.trace" | grep -v ENOENT | sed 's/^[0-9]* *//' | head -20
  ls -ld "$folder/database" "$folder/database/sessions" | awk '{print $1, $NF}'
}

case ${1:-all} in
  timing) cmd_timing "${2:-}" ;;
  guessing) cmd_guessing "${2:-}" ;;
  cross-site) cmd_cross_site ;;
  tls) cmd_tls ;;
  secret-files) cmd_secret_files ;;
  all)
    cmd_timing
    cmd_guessing
    cmd_cross_site
    cmd_tls
    cmd_secret_files
    ;;
  *)
    sed -n '2,18p' "$0"
    exit 2
    ;;
esac
