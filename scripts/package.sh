#!/usr/bin/env bash
# Builds the Debian package from a Release tree of its own (build-package/, or $BUILD_DIR):
# optimised, without assertions, stripped, no tests or benchmarks. Prints the package's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-package}
"$root/scripts/deps.sh"
BUILD_DIR=$build "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release -DNERELIO_BUILD_TESTS=OFF \
  -DNERELIO_BUILD_BENCH=OFF -DNERELIO_BUILD_UI=ON
(cd "$build" && cpack >/dev/null)
ls "$build"/*.deb
