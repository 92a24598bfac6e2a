#!/usr/bin/env bash
# The nerelio tool end to end: catalogue, emulated download, errors, and a download through the
# serial port against the simulator.
set -u
nerelio=$1
tmp=$(mktemp -d)
trap 'kill $sim 2>/dev/null; rm -rf "$tmp"' EXIT
sim=
fail() { echo "FAIL: $*"; exit 1; }

# How the tool answers what it is asked about itself: exit status, then a line each of standard
# output and standard error must hold (empty: must be empty).
check() {
  local want_rc=$1 want_out=$2 want_err=$3
  shift 3
  "$nerelio" "$@" >"$tmp/out" 2>"$tmp/err"
  local rc=$?
  [ $rc -eq "$want_rc" ] || fail "nerelio $*: exit $rc, expected $want_rc"
  for stream in out err; do
    local want=$want_out
    [ $stream = err ] && want=$want_err
    if [ -z "$want" ]; then
      [ -s "$tmp/$stream" ] && fail "nerelio $*: unexpected std$stream: $(cat "$tmp/$stream")"
    else
      grep -qxF -- "$want" "$tmp/$stream" || fail "nerelio $*: std$stream lacks '$want': $(cat "$tmp/$stream")"
    fi
  done
}
version=$("$nerelio" --version)
[[ $version =~ ^nerelio\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version says '$version'"
check 0 "Usage: nerelio COMMAND [OPTIONS]" "" --help
check 0 "Usage: nerelio COMMAND [OPTIONS]" "" help
check 0 "Usage: nerelio download --type KEY [--port PORT] [--output FILE] [--log FILE] [--all]" "" help download
check 0 "Usage: nerelio download --type KEY [--port PORT] [--output FILE] [--log FILE] [--all]" "" download --help
check 0 "Usage: nerelio upload --type KEY [--port PORT] [--email E] [--all]" "" upload --type X -h
check 0 "Usage: nerelio simulate NAME [--line-speed] [--serial N]" "" simulate --help
check 0 "Usage: nerelio models" "" models --help
check 2 "" "nerelio: unknown command 'bogus'" bogus
check 2 "" "nerelio: unknown command 'bogus'" help bogus
check 2 "" "nerelio: unknown command '--bogus'" --bogus
check 2 "" "nerelio: models takes no arguments" models extra
check 2 "" "nerelio: download: unrecognised option '--tpye'" download --tpye X
check 2 "" "Usage: nerelio COMMAND [OPTIONS]"
# Every command listed in the usage has its own help.
"$nerelio" --help | sed -n 's/^  \([a-z]\+\).*/\1/p' >"$tmp/commands"
[ "$(wc -l <"$tmp/commands")" -gt 0 ] || fail "no commands in the usage"
while read -r command; do
  "$nerelio" help "$command" | grep -q "^Usage: nerelio $command" || fail "help $command"
done <"$tmp/commands"

# Ports: nothing present is said on standard error; a present port is listed without that note.
mkdir "$tmp/dev"
NERELIO_DEV_DIR=$tmp/dev check 0 "" "nerelio: no serial port is present" ports
: >"$tmp/dev/ttyUSB0"
NERELIO_DEV_DIR=$tmp/dev NERELIO_SYS_DIR=$tmp/sys "$nerelio" ports >"$tmp/out" 2>"$tmp/err" || fail "ports with a port"
grep -q "^$tmp/dev/ttyUSB0"$'\t' "$tmp/out" || fail "ports lists the port: $(cat "$tmp/out")"
[ -s "$tmp/err" ] && fail "ports with a port says: $(cat "$tmp/err")"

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

# An unknown type key is refused by name before anything is opened, read, signed in or forgotten.
keys="Run 'nerelio models' for the type keys."
while IFS='|' read -r line command type; do
  NERELIO_LIBDC_PATH=/nonexistent/libdivecomputer.so.0 check 2 "" "$line" $command --type "$type"
done <<CASES
nerelio: unknown type 'NOPE'. $keys|download|NOPE
nerelio: unknown type 'suunto'; did you mean 'SUUNTO'? $keys|download|suunto
nerelio: unknown type 'Mares emu'; did you mean 'MARES EMU'? $keys|upload|Mares emu
nerelio: unknown type 'NOPE'. $keys|detect|NOPE
nerelio: unknown type 'NOPE'. $keys|ports|NOPE
nerelio: unknown type 'NOPE'. $keys|forget|NOPE
CASES
# Without the library the models it would add are missing: the tool says why and how to get it.
NERELIO_LIBDC_PATH=/nonexistent/libdivecomputer.so.0 "$nerelio" models >"$tmp/out" 2>"$tmp/err" || fail "models"
grep -q "^nerelio: More models need libdivecomputer, which was not found: .*sudo make install" "$tmp/err" ||
  fail "models without the library: $(cat "$tmp/err")"
# A library key without the library: the loader's reason and how to get the library.
NERELIO_LIBDC_PATH=/nonexistent/libdivecomputer.so.0 "$nerelio" download --type "LDC Suunto Vyper" 2>"$tmp/err"
[ $? -eq 1 ] || fail "a library key without the library: exit status"
grep -q "^nerelio: Impossible to load library : /nonexistent/libdivecomputer.so.0" "$tmp/err" &&
  grep -q "^More models need libdivecomputer" "$tmp/err" || fail "a library key without the library: $(cat "$tmp/err")"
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

# Ctrl+C or SIGTERM while the port is opened or in the middle of a download at the line's own
# speed: the download is cancelled (exit 130), whichever thread the signal reaches.
for when in "TERM opening" "TERM reading" "INT reading"; do
  set -- $when
  # A computer left in the middle of an exchange: each signal gets a fresh one.
  rm -f "$tmp/sim.out"
  "$nerelio" simulate suunto --line-speed >"$tmp/sim.out" 2>"$tmp/sim.err" &
  sim=$!
  for _ in $(seq 50); do [ -s "$tmp/sim.out" ] && break; sleep 0.1; done
  port=$(head -n1 "$tmp/sim.out")
  # Nor the last run's progress as this one's.
  : >"$tmp/cancel.err"
  "$nerelio" download --all --type SUUNTO --port "$port" >"$tmp/cancel.xml" 2>"$tmp/cancel.err" &
  down=$!
  if [ "$2" = reading ]; then
    for _ in $(seq 300); do grep -q "Reading the dive computer: [1-9]" "$tmp/cancel.err" && break; sleep 0.05; done
    grep -q "Reading the dive computer: [1-9]" "$tmp/cancel.err" || fail "no progress before SIG$1: $(cat "$tmp/cancel.err")"
  else
    sleep 0.2
  fi
  kill -$1 $down
  wait $down
  rc=$?
  [ $rc -eq 130 ] || fail "SIG$1 while $2: exit $rc: $(cat "$tmp/cancel.err")"
  grep -q "^nerelio: Download cancelled$" "$tmp/cancel.err" || fail "SIG$1 while $2: $(cat "$tmp/cancel.err")"
  kill -INT $sim
  wait $sim
done
echo "ok"
