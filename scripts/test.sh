#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds, and runs every test; then builds the engine and its tests
# once more under AddressSanitizer and UndefinedBehaviorSanitizer and runs them again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
(cd "${BUILD_DIR:-$root/build}" && ctest --output-on-failure -j2 --timeout 600)

asan=${ASAN_BUILD_DIR:-$root/build-asan}
BUILD_DIR=$asan "$root/scripts/build.sh" -DNERELIO_SANITIZE=ON -DNERELIO_BUILD_UI=OFF \
  -DNERELIO_BUILD_BENCH=OFF
cd "$asan"
ctest --output-on-failure -j2 --timeout 600
