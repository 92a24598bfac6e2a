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
# and serial code without the wait. They also leave out the checks that run none of our code
# (the layering script, the hostile server's own check).
line_speed_only='^(SuuntoPtyTest\.LineSpeedDownloadMatchesTheEmulatedOne|layering|hostile_server_modes)$'
# ThreadSanitizer looks for races between the threads of one process: it runs the test programs,
# whose cases drive the job, the resend, the watches and the service in-process. It leaves out the
# scripts that run the command-line tool and the stand-in service as separate processes: their
# threads are the same engine code, and AddressSanitizer runs those scripts.
processes='^(nerelio_cli.*|nerelio_mares_cli|libdc_cli_download|completion_page_in_chromium)$'
# The sanitizer stages run four tests at a time on two cores: their tests mostly wait (on time-outs,
# the line's pace, a stalled service), and kept the cores about half busy that way. The window
# tests of the first stage keep two.

asan=${ASAN_BUILD_DIR:-$root/build-asan}
BUILD_DIR=$asan "$root/scripts/build.sh" -DNERELIO_SANITIZE=ON -DNERELIO_BUILD_UI=OFF \
  -DNERELIO_BUILD_BENCH=OFF
(cd "$asan" && ctest --output-on-failure -j4 --timeout 600 -E "$line_speed_only")

# The desktop libraries are not built with ThreadSanitizer; tests/tsan.supp says which and why.
tsan=${TSAN_BUILD_DIR:-$root/build-tsan}
BUILD_DIR=$tsan "$root/scripts/build.sh" -DNERELIO_TSAN=ON -DNERELIO_BUILD_UI=OFF \
  -DNERELIO_BUILD_BENCH=OFF
(cd "$tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  ctest --output-on-failure -j4 --timeout 900 -E "$line_speed_only|$processes")

"$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-20}"
