#!/usr/bin/env bash
# Measures the agent's cost on a private virtual display with a tray host, in one run:
#  - launch to main window shown, beside a minimal wxWidgets program's launch (median of 3 each);
#  - resident memory (anonymous and file-backed) once the main window was shown and closed, the
#    agent opening the display as its first GTK program;
#  - idle CPU and the agent's own wake-ups (its threads' context switches) per minute;
#  - the soak run (device arrivals and removals, tray menu openings, uploads to the stand-in):
#    resident memory before and after, and the in-memory log against its bound.
# Usage: scripts/measure-ui.sh [--quick] [--idle SECONDS] [--no-soak]
#   --idle: the idle period (default 300 s); --quick: 30 s idle and a soak of a tenth.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
agent=$build/src/ui/NerelioAgent
reference=$build/bench/minimal_wx_app
soak=$build/bench/agent_soak
idle=300 soak_counts="10000 1000 100" run_soak=1
while [ $# -gt 0 ]; do
  case $1 in
    --quick) idle=30 soak_counts="1000 100 10" ;;
    --idle) idle=$2; shift ;;
    --no-soak) run_soak= ;;
    [0-9]*) idle=$1 ;;
    *) echo "Usage: $0 [--quick] [--idle SECONDS] [--no-soak]" >&2; exit 2 ;;
  esac
  shift
done
for program in "$agent" "$reference" ${run_soak:+"$soak"}; do
  [ -x "$program" ] || { echo "Build first: scripts/build.sh (missing $program)"; exit 1; }
done

if ldd "$agent" | grep -q webkit; then echo "web engine linked into the agent: yes"
else echo "web engine linked into the agent: no"; fi

bash "$root/tests/ui/run-on-display.sh" bash -c '
  agent=$1 reference=$2 idle=$3 closer=$4
  # A tray host, so start-up does not stop at the no-tray warning.
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true >/dev/null 2>&1 &
  tray=$!
  for i in $(seq 100); do xdotool search --classname trayer >/dev/null 2>&1 && break; sleep 0.05; done

  # Starts the program: $ms is the time to its first visible window, $pid the process.
  launch() {
    local start shown
    start=$(date +%s%N)
    "$1" >/dev/null 2>&1 &
    pid=$!
    until xdotool search --onlyvisible --pid "$pid" >/dev/null 2>&1; do sleep 0.01; done
    shown=$(date +%s%N)
    ms=$(( (shown - start) / 1000000 ))
  }
  median() { printf "%s\n" "$@" | sort -n | sed -n 2p; }
  quit() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

  ref=() own=()
  for round in 1 2 3; do
    launch "$reference"; ref+=("$ms"); quit $pid
    # The last launch is measured as the first GTK program on the display, as when the desktop
    # starts it at login: GTK keeps what its OpenGL probe found on the root window for the next.
    [ $round != 3 ] || xprop -root -remove GDK_VISUALS 2>/dev/null || true
    launch "$agent"; own+=("$ms")
    [ $round = 3 ] || quit $pid
  done
  echo "launch to main window shown: $(median "${own[@]}") ms (a minimal wxWidgets window: $(median "${ref[@]}") ms; runs: ${own[*]} / ${ref[*]})"

  # The main window shown once, then closed as the diver does: the agent stays in the tray.
  sleep 2
  for w in $(xdotool search --onlyvisible --pid "$pid"); do python3 "$closer" "$w"; done
  sleep 3
  visible=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l || true)
  field() { awk -v f="$1:" "\$1 == f {print \$2}" /proc/$pid/status; }
  printf "resident memory idle, main window shown and closed (%s windows left visible): %.1f MB (anonymous %.1f MB, file-backed %.1f MB, shared memory %.1f MB)\n" \
    "$visible" "$(echo "$(field VmRSS) / 1024" | bc -l)" "$(echo "$(field RssAnon) / 1024" | bc -l)" \
    "$(echo "$(field RssFile) / 1024" | bc -l)" "$(echo "$(field RssShmem) / 1024" | bc -l)"

  ticks() { awk "{print \$14 + \$15}" /proc/$pid/stat; }
  switches() { cat /proc/$pid/task/*/status | awk "/^(non)?voluntary_ctxt_switches/ {n += \$2} END {print n}"; }
  t0=$(ticks); c0=$(switches); w0=$(date +%s%N)
  sleep "$idle"
  t1=$(ticks); c1=$(switches); w1=$(date +%s%N)
  threads=$(ls /proc/$pid/task | wc -l)
  hz=$(getconf CLK_TCK)
  quit $pid
  kill $tray 2>/dev/null || true
  awk -v t0=$t0 -v t1=$t1 -v w0=$w0 -v w1=$w1 -v hz=$hz -v c0=$c0 -v c1=$c1 -v n=$threads "BEGIN {
    s = (w1 - w0) / 1e9;
    printf \"idle CPU over %.0f s: %.3f %% of one core\n\", s, 100 * (t1 - t0) / hz / s;
    printf \"wake-ups of the agent (context switches of its %d threads): %.0f per minute\n\", n, (c1 - c0) * 60 / s }"
' measure "$agent" "$reference" "$idle" "$root/tests/support/close_window.py"

if [ -n "$run_soak" ]; then
  NERELIO_SOAK=$soak_counts bash "$root/tests/ui/run-on-display.sh" "$soak" --gtest_brief=1 2>/dev/null |
    sed -n "s/^soak: //p"
fi
