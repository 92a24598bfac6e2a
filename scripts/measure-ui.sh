#!/usr/bin/env bash
# Measures the agent on a private virtual display: the time from launch to the main window shown,
# its CPU use while idle for a minute (the device watch and the port list run once a second), and
# its resident memory. Usage: scripts/measure-ui.sh [seconds of idle, default 60]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
agent=$build/src/ui/NerelioAgent
[ -x "$agent" ] || { echo "Build first: scripts/build.sh"; exit 1; }
idle=${1:-60}

exec bash "$root/tests/ui/run-on-display.sh" bash -c '
  agent=$1 idle=$2
  # A tray host, so start-up does not stop at the no-tray warning.
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true >/dev/null 2>&1 &
  tray=$!
  for i in $(seq 100); do xdotool search --classname trayer >/dev/null 2>&1 && break; sleep 0.05; done
  start=$(date +%s%N)
  "$agent" >/dev/null 2>&1 &
  pid=$!
  until xdotool search --onlyvisible --pid "$pid" >/dev/null 2>&1; do sleep 0.01; done
  shown=$(date +%s%N)
  sleep 2
  ticks() { awk "{print \$14 + \$15}" /proc/$pid/stat; }
  t0=$(ticks); w0=$(date +%s%N)
  sleep "$idle"
  t1=$(ticks); w1=$(date +%s%N)
  rss=$(awk "/VmRSS/ {print \$2}" /proc/$pid/status)
  hz=$(getconf CLK_TCK)
  kill $pid $tray 2>/dev/null || true
  awk -v s=$start -v e=$shown -v t0=$t0 -v t1=$t1 -v w0=$w0 -v w1=$w1 -v hz=$hz -v rss=$rss "BEGIN {
    printf \"launch to main window shown: %.0f ms\n\", (e - s) / 1e6;
    printf \"idle CPU over %.0f s: %.2f %% of one core\n\", (w1 - w0) / 1e9, 100 * (t1 - t0) / hz / ((w1 - w0) / 1e9);
    printf \"resident memory: %.1f MB\n\", rss / 1024 }"
' measure "$agent" "$idle"
