#!/usr/bin/env bash
# The nerelio tool with the Mares driver: catalogue, the emulated download and its figures, a
# missing port, and the simulator answering a memory read on its terminal.
set -u
nerelio=$1
tmp=$(mktemp -d)
sim=
trap '[ -n "$sim" ] && kill $sim 2>/dev/null; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
count() { grep -o "$1" "$2" | wc -l; }

"$nerelio" models >"$tmp/models" || fail "models"
grep -qP '^Mares\tM2 \(NR internal driver\)\tMARES\ttty.SLAB_USBtoUART$' "$tmp/models" || fail "models lists the M2"
grep -qP '^Mares\tM2 Emulator\tMARES EMU\tNO PORT NEEDED$' "$tmp/models" || fail "models lists the emulator"

"$nerelio" download --type "MARES EMU" >"$tmp/emu.xml" 2>"$tmp/emu.err" || fail "emulated download"
[ "$(count '<DIVE>' "$tmp/emu.xml")" -eq 41 ] || fail "41 dives"
[ "$(count '<t>' "$tmp/emu.xml")" -eq 3997 ] || fail "3997 samples"
first="<profile udcf='1'><device><vendor>Mares</vendor><model>M2</model></device><REPGROUP><DIVE>"
first+="<DATE>2006-04-02</DATE><TIME>00:05:00</TIME><DURATION>8</DURATION><TEMPERATURE>16</TEMPERATURE>"
grep -qF "$first" "$tmp/emu.xml" || fail "first dive"
grep -qF "<DIVE><DATE>2010-06-29</DATE><TIME>14:14:00</TIME>" "$tmp/emu.xml" || fail "last dive"
grep -q "Reading the dive computer: .*, 41 dives$" "$tmp/emu.err" || fail "progress on standard error"

"$nerelio" download --type MARES --port /nonexistent/tty >/dev/null 2>"$tmp/err" && fail "missing port accepted"
grep -q "Cannot open the serial port /nonexistent/tty : No such file or directory" "$tmp/err" ||
  fail "missing port message: $(cat "$tmp/err")"

# The same memory read from the simulator, as fast as the terminal goes and at the M2's line speed.
for pace in "" --line-speed; do
  # The simulator truncates its output file itself, after this shell goes on: never read the last
  # run's path as this one's.
  rm -f "$tmp/sim.out"
  "$nerelio" simulate mares $pace >"$tmp/sim.out" 2>"$tmp/sim.err" &
  sim=$!
  for _ in $(seq 50); do [ -s "$tmp/sim.out" ] && break; sleep 0.1; done
  port=$(head -n1 "$tmp/sim.out")
  [ -e "$port" ] || fail "simulator path '$port' $pace"
  exec 3<>"$port"
  stty -F "$port" raw -echo
  printf '<510001348E>' >&3
  IFS= read -r -t 5 -N 120 answer <&3 || fail "no answer from the simulator $pace"
  exec 3>&-
  [ "${answer:0:17}" = "<510001348E><07D6" ] || fail "simulator answer '$answer' $pace"
  [ "${answer: -1}" = ">" ] || fail "answer end '$answer' $pace"
  kill -INT $sim
  wait $sim || fail "simulator exit status $pace"
  sim=
  grep -q "Served 1 commands" "$tmp/sim.err" || fail "simulator summary: $(cat "$tmp/sim.err")"
done
grep -q "at its line speed" "$tmp/sim.err" || fail "line speed not announced: $(cat "$tmp/sim.err")"
"$nerelio" simulate mares --line-speed extra 2>"$tmp/err" && fail "two emulators accepted"
grep -q "usage: nerelio simulate suunto|mares \[--line-speed\]" "$tmp/err" || fail "usage: $(cat "$tmp/err")"
echo "ok"
