#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds and runs every test: the normal build, the
# AddressSanitizer+UBSan build, and the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
TILARA_SETUP_TEST=1 scripts/setup.sh

jobs=$(nproc)
for preset in default asan tsan; do
  echo "=== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset tests"
  ctest --preset "$preset" -j "$jobs"
done

for extra in tests/run-extra.sh; do
  if [ -x "$extra" ]; then "$extra"; fi
done
echo "All tests passed."
