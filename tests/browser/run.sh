#!/usr/bin/env bash
# Browser tests: installs the pinned npm packages, checks for Debian's Chromium and Firefox ESR and
# runs the tests against the server in ${TILARA_BUILD_DIR:-build}. Exits non-zero on any failure.
# With TILARA_UNDER_WINE=1 and TILARA_BUILD_DIR naming a windows build, it runs only the smoke
# test of tilara-server.exe under wine.
#
# The tests run in a fresh network namespace with nothing but loopback when the machine allows it
# (root or unprivileged user namespaces), so the media of the WebRTC calls cannot leave the machine.
# Elsewhere the call tests are skipped and the rest still runs.
set -euo pipefail
cd "$(dirname "$0")"

for browser in chromium firefox-esr; do
  if [ ! -x "/usr/bin/$browser" ]; then
    echo "browser tests: /usr/bin/$browser is missing (apt-get install $browser)" >&2
    exit 1
  fi
done
# The smoke test under wine follows a full run in test.sh, whose packages it reuses.
if [ "${TILARA_UNDER_WINE:-0}" != 1 ] || [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

tests=(node --test --test-concurrency=1 protocol.test.js calllog.test.js inbox.test.js chatlogic.test.js grouprules.test.js sha256.test.js reader.test.js relayfile.test.js relayclient.test.js link.test.js transferview.test.js modules.test.js e2e.test.js calls.test.js transfer.test.js relay.test.js device.test.js devices.test.js groupcall.test.js page.test.js firefox.test.js)
# The Windows server under wine: only its smoke test, outside a network namespace (wine's sockets
# are made by its wineserver, which may already run outside one; nothing here places a call).
if [ "${TILARA_UNDER_WINE:-0}" = 1 ]; then
  exec node --test --test-concurrency=1 wine.test.js
fi
isolate=()
if command -v ip >/dev/null; then
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    isolate=(unshare --net)
  elif unshare --user --map-root-user --net true 2>/dev/null; then
    isolate=(unshare --user --map-root-user --net)
  fi
fi
if [ ${#isolate[@]} -gt 0 ]; then
  # The namespace starts with its loopback interface down.
  exec "${isolate[@]}" sh -c 'ip link set lo up && exec "$@"' sh "${tests[@]}"
fi
echo "browser tests: no network namespace available; the call tests will be skipped" >&2
exec "${tests[@]}"
