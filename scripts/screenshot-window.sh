#!/usr/bin/env bash
# Takes the README's screenshot of the running window: starts a copy of build/tilara under a
# virtual X server with a throw-away configuration (three users, loopback, any free port) and
# saves docs/screenshots/window.png. Builds nothing: build the default preset first, or name
# another build's program as the first argument.
# Named build-windows/tilara.exe, it takes the Windows window under wine instead (the window's
# test, which logs a user in first) and saves docs/screenshots/window-windows.png.
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-build/tilara}
if [[ "$program" == *.exe ]]; then
  build=$(dirname "$program")
  out="$PWD/docs/screenshots/window-windows.png"
  mkdir -p docs/screenshots
  # The test bounds its own waits; `timeout` only guards a hang of wine itself.
  timeout 900 xvfb-run -a -s "-screen 0 1024x768x24" tests/windows/window_under_wine.sh \
    "$build" "$build/windowprobe.exe" "$out"
  exit 0
fi
if [ ! -x "$program" ]; then
  echo "$program is missing: cmake --preset default && cmake --build --preset default" >&2
  exit 1
fi
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run is missing: install the Debian packages xvfb and xauth" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config" docs/screenshots
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
cp "$program" "$work/tilara"
# Port 0: the system picks a free port, since nobody connects to this server.
cat >"$work/config/webserver.json" <<'JSON'
{
  "BindAddress": "127.0.0.1",
  "BindPort": 0,
  "CanReadTimeout": 200,
  "StaticFileURIs": []
}
JSON
cat >"$work/config/users.json" <<'JSON'
{"Users": [
  {"UID": "u1", "Login": "anna", "Password": "-", "DisplayName": "Анна"},
  {"UID": "u2", "Login": "boris", "Password": "-", "DisplayName": "Борис"},
  {"UID": "u3", "Login": "vera", "Password": "-", "DisplayName": "Вера"}
]}
JSON

out="$PWD/docs/screenshots/window.png"
# The window grabs itself after its first status tick and ends; `timeout` only guards a hang.
timeout 60 xvfb-run -a -s "-screen 0 1024x768x24" "$work/tilara" auto --screenshot "$out"
echo "Saved $out"
