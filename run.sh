#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Тилара, prepares a working default in build/
# (configuration, two demo accounts, a self-signed certificate) and starts the server.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
cmake --preset default >/dev/null
targets=(--target tilara-server)
[ -f src/app/CMakeLists.txt ] && targets+=(--target tilara)
cmake --build --preset default -j "$(nproc)" "${targets[@]}"
build/tilara-server init
exec build/tilara-server
