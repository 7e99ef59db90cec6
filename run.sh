#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Тилара, prepares a working default in build/
# (configuration, two demo accounts, a self-signed certificate) and starts the server.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
if [ -x build/tilara-server ]; then
  build/tilara-server init
  exec build/tilara-server
fi
echo "Built. (The server program is not there yet.)"
