#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds, and runs every test; then builds the engine and its tests
# once more under AddressSanitizer and UndefinedBehaviorSanitizer, and once under
# ThreadSanitizer, and runs them again; last, each fuzz target runs for a short while.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
(cd "${BUILD_DIR:-$root/build}" && ctest --output-on-failure -j2 --timeout 600)

# The sanitizer runs leave out the download at the emulated Suunto's line speed: it spends its
# 20 s waiting on the line, and SuuntoPtyTest.FullDownloadMatchesTheEmulatedOne runs the same driver
# and serial code without the wait.
line_speed_only='^SuuntoPtyTest\.LineSpeedDownloadMatchesTheEmulatedOne$'

asan=${ASAN_BUILD_DIR:-$root/build-asan}
BUILD_DIR=$asan "$root/scripts/build.sh" -DNERELIO_SANITIZE=ON -DNERELIO_BUILD_UI=OFF \
  -DNERELIO_BUILD_BENCH=OFF
(cd "$asan" && ctest --output-on-failure -j2 --timeout 600 -E "$line_speed_only")

# The desktop libraries are not built with ThreadSanitizer; tests/tsan.supp says which and why.
tsan=${TSAN_BUILD_DIR:-$root/build-tsan}
BUILD_DIR=$tsan "$root/scripts/build.sh" -DNERELIO_TSAN=ON -DNERELIO_BUILD_UI=OFF \
  -DNERELIO_BUILD_BENCH=OFF
(cd "$tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  ctest --output-on-failure -j2 --timeout 900 -E "$line_speed_only")

"$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-20}"
