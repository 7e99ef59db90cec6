#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, then builds and runs every test: the normal build (unit,
# integration and window tests), the AddressSanitizer+UBSan build, the concurrency tests under
# ThreadSanitizer, the Windows build with its tests under wine, the browser application in
# Chromium against the real server, and a short run of every fuzz target. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")"
TILARA_SETUP_TEST=1 TILARA_SETUP_WINDOWS=1 scripts/setup.sh

jobs=$(nproc)
for preset in default asan tsan; do
  echo "=== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: tests"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== windows: dependencies, build, tests under wine"
scripts/windows-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
WINEDEBUG=-all xvfb-run -a ctest --preset windows -j "$jobs"

echo "=== browser tests"
TILARA_BUILD_DIR="$PWD/build" tests/browser/run.sh
if [ -f build-windows/tilara-server.exe ]; then
  echo "=== browser smoke test against tilara-server.exe under wine"
  # Bounded: a wine that hangs at its start must not hold the test command.
  TILARA_UNDER_WINE=1 TILARA_BUILD_DIR="$PWD/build-windows" timeout 900 tests/browser/run.sh
fi
TILARA_BUILD_DIR="$PWD/build" bench/smoke.sh

if [ -x tests/fuzz/run.sh ]; then
  echo "=== fuzz smoke run"
  tests/fuzz/run.sh 5
fi
echo "All tests passed."
