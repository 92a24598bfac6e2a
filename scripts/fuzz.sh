#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on) and
# runs each for a bounded time. Usage: scripts/fuzz.sh [seconds per target, default 45]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-45}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nerelio-ccache}
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DNERELIO_FUZZ=ON -DNERELIO_SANITIZE=ON \
  -DNERELIO_BUILD_UI=OFF -DNERELIO_BUILD_TESTS=OFF -DNERELIO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-2}"
status=0
for target in "$build"/fuzz/*_fuzz; do
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  echo "== $name for ${seconds}s"
  if ! (cd "$build" && "$target" -max_total_time="$seconds" -max_len=9000 -print_final_stats=1 \
        "$corpus" 2>"$build/$name.log"); then
    echo "!! $name failed; see $build/$name.log"
    tail -n 40 "$build/$name.log"
    status=1
  else
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$build/$name.log" || true
  fi
done
exit $status
