#!/usr/bin/env bash
# File transfer benchmark in Chromium (bench/transfer.mjs): MB/s of one file from one browser to
# another over loopback and the receiving browser's memory meanwhile. Like the browser tests it runs
# in a network namespace with nothing but loopback when the machine allows it.
# TRANSFER_MB (default 500), TRANSFER_RUNS (default 3), TILARA_BUILD_DIR (default build/).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TILARA_BUILD_DIR=${TILARA_BUILD_DIR:-$(cd "$here/.." && pwd)/build}
(cd "$here/../tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
run=(node "$here/transfer.mjs")
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}"
elif unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}"
fi
echo "transfer bench: no network namespace available; running on the host's loopback" >&2
exec "${run[@]}"
