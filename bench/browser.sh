#!/usr/bin/env bash
# Runs one of the Chromium benchmarks (bench/<name>.mjs) like the browser tests: with the pinned npm
# packages, in a network namespace with nothing but loopback when the machine allows it.
# Usage: bench/browser.sh <name>.mjs. TILARA_BUILD_DIR (default build/).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TILARA_BUILD_DIR=${TILARA_BUILD_DIR:-$(cd "$here/.." && pwd)/build}
(cd "$here/../tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
run=(node "$here/$1")
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}"
elif unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}"
fi
echo "$1: no network namespace available; running on the host's loopback" >&2
exec "${run[@]}"
