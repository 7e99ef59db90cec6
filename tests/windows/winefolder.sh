# Shared by the tests that run the Windows programs under wine; sourced, not run.
# Makes $work, a temporary folder removed at exit, after the program whose process is in $child
# (when it still runs) is ended and the script's own `on_exit` (when it has one) has run. `fail`
# ends the script with a reason and the output of that program (in $child_log).
command -v wine >/dev/null || { echo "SKIP: wine is not installed"; exit 77; }
export WINEDEBUG=${WINEDEBUG:--all}
work=$(mktemp -d)
child=
child_log=
leave() {
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then kill "$child" || true; fi
  if declare -F on_exit >/dev/null; then on_exit || true; fi
  rm -rf "$work"
}
trap leave EXIT
fail() {
  echo "FAIL: $*" >&2
  if [ -n "$child_log" ] && [ -f "$child_log" ]; then sed 's/^/  program: /' "$child_log" >&2; fi
  exit 1
}

# prepare_folder FOLDER BUILD_DIR: copies the programs into FOLDER, runs `tilara-server.exe init`
# there, and points its configuration at a free port of loopback. Sets $password (the
# demonstration user anna's) and $port.
prepare_folder() {
  local folder=$1 build=$2 file
  mkdir -p "$folder"
  cp "$build/tilara-server.exe" "$folder/"
  [ ! -f "$build/tilara.exe" ] || cp "$build/tilara.exe" "$folder/"
  timeout 300 wine "$folder/tilara-server.exe" init >"$work/init.log" 2>&1 ||
    { cat "$work/init.log" >&2; fail "init"; }
  for file in config/webserver.json config/users.json server.crt server.key ca.crt web/login.html; do
    [ -s "$folder/$file" ] || fail "init made no $file"
  done
  password=$(sed -n 's/^  anna \/ \(.*\)$/\1/p' "$work/init.log" | tr -d '\r')
  [ -n "$password" ] || fail "init showed no password for anna"
  # A port of loopback that nothing listens on now.
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  sed -i -e "s/\"BindAddress\": \"[^\"]*\"/\"BindAddress\": \"127.0.0.1\"/" \
    -e "s/\"BindPort\": [0-9]*/\"BindPort\": $port/" "$folder/config/webserver.json"
}

# login_headers FOLDER: logs anna in over TLS (verified against the folder's ca.crt) and prints
# the response's headers.
login_headers() {
  curl --cacert "$1/ca.crt" --max-time 30 -sS -D - -o /dev/null --data-urlencode "login=anna" \
    --data-urlencode "password=$password" "https://127.0.0.1:$port/login"
}

# child_ends HOW: the program in $child must end within 30 seconds of being asked HOW (for the
# message), with status 0.
child_ends() {
  for _ in $(seq 1 60); do
    kill -0 "$child" 2>/dev/null || break
    sleep 0.5
  done
  kill -0 "$child" 2>/dev/null && fail "the program did not end on $1"
  wait "$child" || fail "the program ended on $1 with status $?"
  child=
}
