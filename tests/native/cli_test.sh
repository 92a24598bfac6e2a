#!/usr/bin/env bash
# The nerelio tool end to end: catalogue, emulated download, errors, and a download through the
# serial port against the simulator.
set -u
nerelio=$1
tmp=$(mktemp -d)
trap 'kill $sim 2>/dev/null; rm -rf "$tmp"' EXIT
sim=
fail() { echo "FAIL: $*"; exit 1; }

"$nerelio" models >"$tmp/models" || fail "models"
grep -qP '^Suunto\tEmulator\tSUUNTO EMU\tNO PORT NEEDED$' "$tmp/models" || fail "models lists the emulator"

"$nerelio" download --type "SUUNTO EMU" >"$tmp/emu.xml" 2>"$tmp/emu.err" || fail "emulated download"
grep -q "<DATE>2010-07-31</DATE><TIME>14:34:00</TIME><DURATION>66</DURATION>" "$tmp/emu.xml" ||
  fail "emulated document"
grep -q "Reading the dive computer: .*, 1 dive$" "$tmp/emu.err" || fail "progress on standard error"

"$nerelio" download --type "SUUNTO EMU" --output "$tmp/out.xml" --log "$tmp/run.log" >"$tmp/none" 2>/dev/null ||
  fail "download to a file"
cmp -s "$tmp/out.xml" "$tmp/emu.xml" || fail "file and standard output differ"
[ -s "$tmp/none" ] && fail "nothing on standard output with --output"
grep -q "Found 5 dives" "$tmp/run.log" || fail "log file"

"$nerelio" download --type "NOPE" 2>"$tmp/err" && fail "unknown type accepted"
grep -q "Computer requested unknown : NOPE" "$tmp/err" || fail "unknown type message"
"$nerelio" download --type "SUUNTO" --port /nonexistent/tty 2>"$tmp/err" && fail "missing port accepted"
grep -q "Cannot open the serial port /nonexistent/tty : No such file or directory" "$tmp/err" ||
  fail "missing port message"

# Simulator: its first line is the terminal's path.
"$nerelio" simulate suunto >"$tmp/sim.out" 2>"$tmp/sim.err" &
sim=$!
for _ in $(seq 50); do [ -s "$tmp/sim.out" ] && break; sleep 0.1; done
port=$(head -n1 "$tmp/sim.out")
[ -e "$port" ] || fail "simulator path '$port'"
"$nerelio" download --type SUUNTO --port "$port" >"$tmp/pty.xml" 2>"$tmp/pty.err" ||
  fail "download through the simulator: $(cat "$tmp/pty.err")"
cmp -s "$tmp/pty.xml" "$tmp/emu.xml" || fail "simulated and emulated documents differ"
kill -INT $sim
wait $sim || fail "simulator exit status"
# The identity read, the first dive, four next dives and the end of the ring.
grep -q "Served 7 commands" "$tmp/sim.err" || fail "simulator summary: $(cat "$tmp/sim.err")"
echo "ok"
