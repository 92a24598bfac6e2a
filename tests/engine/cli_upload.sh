#!/usr/bin/env bash
# The nerelio tool's account and upload commands against the stand-in service, and its port
# commands on a fake device folder and sysfs. Run inside a private keyring session, so the saved
# session outlives each command.
set -u
nerelio=$1
service=$2
tls=$3
ptymodem=$4
tmp=$(mktemp -d)
svc=
sim=
trap '[ -n "$svc" ] && kill $svc 2>/dev/null; [ -n "$sim" ] && kill $sim 2>/dev/null; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/cli_common.sh"
start_service
export NERELIO_API_BASE=${base}api/
export NERELIO_HTTP_CONNECT_TIMEOUT=3 NERELIO_HTTP_STALL_TIMEOUT=3

"$nerelio" upload --type "SUUNTO EMU" >"$tmp/out" 2>"$tmp/err" && fail "upload without a session"
grep -q "not signed in" "$tmp/err" || fail "no-session message: $(cat "$tmp/err")"

echo wrong-password | "$nerelio" login --email $email >"$tmp/out" 2>"$tmp/err" && fail "wrong password accepted"
echo $password | "$nerelio" login --email $email >"$tmp/out" 2>"$tmp/err" || fail "login: $(cat "$tmp/err")"
grep -q "^Signed in as " "$tmp/out" || fail "login output: $(cat "$tmp/out")"

"$nerelio" upload --type "SUUNTO EMU" >"$tmp/out" 2>"$tmp/err" || fail "upload: $(cat "$tmp/err")"
url=$(cat "$tmp/out")
# The address holds the upload's random token.
printf '%s' "$url" | grep -Eqx "${base}uploads/1/complete\?t=[0-9a-f]{32}" || fail "completion address: $url"
grep -q "Sending the dives to Nerelio" "$tmp/err" || fail "progress: $(cat "$tmp/err")"
grep -qF "completionURL0 = \"$url\";" "$HOME/.NerelioAgent.cfg" || fail "no history entry"
# What went is said, and kept with its entry for the tray menu.
grep -qx "Sent to Nerelio: Suunto Emulator, 5 dives" "$tmp/err" || fail "what was sent: $(cat "$tmp/err")"
grep -qF 'computerName0 = "Suunto Emulator";' "$HOME/.NerelioAgent.cfg" || fail "entry's computer"
grep -qF 'diveCount0 = "5";' "$HOME/.NerelioAgent.cfg" || fail "entry's dives"

"$nerelio" upload --type SUUNTO --port /nonexistent/tty >"$tmp/out" 2>"$tmp/err" && fail "driver failure succeeded"
grep -qx "nerelio: Cannot open the serial port /nonexistent/tty : No such file or directory" "$tmp/err" ||
  fail "driver failure message: $(cat "$tmp/err")"
"$nerelio" upload --type "NO SUCH" >"$tmp/out" 2>"$tmp/err" && fail "unknown type succeeded"

# Ctrl+C while a real Mares is read at its line speed, dives read already: nothing is sent,
# nothing kept, no count of dives read, exit 130.
"$nerelio" simulate mares --line-speed >"$tmp/sim.out" 2>"$tmp/sim.err" &
sim=$!
for _ in $(seq 300); do [ -s "$tmp/sim.out" ] && break; sleep 0.1; done
pty=$(head -n1 "$tmp/sim.out")
[ -n "$pty" ] || fail "simulator did not start: $(cat "$tmp/sim.err")"
# Its files are truncated by the background shell, later: no earlier line may count as progress.
: >"$tmp/out"; : >"$tmp/err"
LD_PRELOAD=$ptymodem "$nerelio" upload --type MARES --port "$pty" >"$tmp/out" 2>"$tmp/err" &
up=$!
for _ in $(seq 1200); do grep -q "Reading the dive computer: .*Dive [3-9] of" "$tmp/err" && break; sleep 0.1; done
grep -q "Reading the dive computer: .*Dive [3-9] of" "$tmp/err" || fail "no dives read: $(cat "$tmp/err")"
kill -INT $up
wait $up
rc=$?
[ $rc -eq 130 ] || fail "cancelled upload exit code $rc: $(cat "$tmp/err")"
grep -q "^Cancelling...$" "$tmp/err" || fail "no cancelling note: $(cat "$tmp/err")"
grep -q "^nerelio: Download cancelled$" "$tmp/err" || fail "cancel message: $(cat "$tmp/err")"
grep -q "^Read " "$tmp/err" && fail "a cancelled upload counted dives read: $(cat "$tmp/err")"
[ ! -s "$tmp/out" ] || fail "a cancelled upload printed: $(cat "$tmp/out")"
kill $sim; wait $sim 2>/dev/null; sim=
# The next upload is the service's second: the cancelled one never reached it.
"$nerelio" upload --all --type "SUUNTO EMU" >"$tmp/out" 2>"$tmp/err" || fail "upload after cancel: $(cat "$tmp/err")"
grep -q "uploads/2/complete" "$tmp/out" || fail "the cancelled upload was sent: $(cat "$tmp/out")"

# A real model without a port is refused before anything is read or sent.
"$nerelio" upload --type SUUNTO --port "" >"$tmp/out" 2>"$tmp/err" && fail "real model without a port"
grep -q "Choose the port of your dive computer's cable" "$tmp/err" || fail "no-port message: $(cat "$tmp/err")"

# The service goes away: the upload is kept as a pending upload.
kill $svc; wait $svc 2>/dev/null; svc=

# A pending upload that cannot be kept is an error, not a note that it was kept.
mkdir -p "$HOME/.NerelioAgent"
rm -rf "$HOME/.NerelioAgent/spool"
touch "$HOME/.NerelioAgent/spool"
"$nerelio" upload --type "MARES EMU" >"$tmp/out" 2>"$tmp/err" && fail "unkept pending upload succeeded"
grep -q "The upload could not be kept as a pending upload" "$tmp/err" || fail "unkept message: $(cat "$tmp/err")"
grep -q "stored as a pending upload" "$tmp/out" && fail "unkept upload said stored"
rm -f "$HOME/.NerelioAgent/spool"
"$nerelio" upload --all --type "MARES EMU" >"$tmp/out" 2>"$tmp/err" || fail "offline upload: $(cat "$tmp/err")"
grep -qx "The service could not be reached; the upload (Mares M2 Emulator, 41 dives) was stored as a pending upload." \
  "$tmp/out" || fail "pending note: $(cat "$tmp/out")"
grep -q 'maximumNumberOffline = "0";' "$HOME/.NerelioAgent.cfg" || fail "no offline record"
grep -qF 'computerName2 = "Mares M2 Emulator";' "$HOME/.NerelioAgent.cfg" || fail "pending entry's computer"
grep -qF 'diveCount2 = "41";' "$HOME/.NerelioAgent.cfg" || fail "pending entry's dives"
grep -q 'computer_model0 = "MARES EMU";' "$HOME/.NerelioAgent.cfg" || fail "offline record's model"
grep -q 'isPending2 = "true";' "$HOME/.NerelioAgent.cfg" || fail "no pending history entry"

# Several programs at once keep every record exactly once.
pids=
for i in 1 2 3 4; do
  "$nerelio" upload --all --type "SUUNTO EMU" >"$tmp/par$i.out" 2>"$tmp/par$i.err" &
  pids="$pids $!"
done
for p in $pids; do wait $p || fail "parallel offline upload: $(cat "$tmp"/par*.err)"; done
grep -q 'maximumNumberOffline = "4";' "$HOME/.NerelioAgent.cfg" || fail "parallel records lost: $(grep maximumNumberOffline "$HOME/.NerelioAgent.cfg")"
for n in 1 2 3 4; do
  grep -q "computer_model$n = \"SUUNTO EMU\";" "$HOME/.NerelioAgent.cfg" || fail "record $n missing"
done
[ "$(grep -c '^isPending[0-9]* = "true";' "$HOME/.NerelioAgent.cfg")" -eq 5 ] || fail "pending entries: $(grep isPending "$HOME/.NerelioAgent.cfg")"

"$nerelio" logout >/dev/null || fail "logout"
"$nerelio" upload --type "SUUNTO EMU" >"$tmp/out" 2>"$tmp/err" && fail "upload after logout"
grep -q "not signed in" "$tmp/err" || fail "after-logout message: $(cat "$tmp/err")"

# Ports: a macOS-style entry, its cu. twin, and an FTDI cable on ttyUSB0 with a known serial.
dev=$tmp/dev sys=$tmp/sys
mkdir -p "$dev" "$sys/class/tty/ttyUSB0" "$sys/devices/usb1/1-1/1-1:1.0/ttyUSB0" "$sys/bus/usb-serial/drivers/ftdi_sio"
touch "$dev/tty.usbserial-OTHER" "$dev/cu.usbserial-OTHER" "$dev/ttyUSB0" "$dev/ttyS0"
echo 0403 >"$sys/devices/usb1/1-1/idVendor"
echo PtTFP8W4 >"$sys/devices/usb1/1-1/serial"
echo 00 >"$sys/devices/usb1/1-1/1-1:1.0/bInterfaceNumber"
ln -s "$sys/bus/usb-serial/drivers/ftdi_sio" "$sys/devices/usb1/1-1/1-1:1.0/ttyUSB0/driver"
ln -s "$sys/devices/usb1/1-1/1-1:1.0/ttyUSB0" "$sys/class/tty/ttyUSB0/device"
export NERELIO_DEV_DIR=$dev NERELIO_SYS_DIR=$sys

"$nerelio" ports >"$tmp/ports" || fail "ports"
printf '%s\t%s\t%s\t%s\n' "$dev/tty.usbserial-OTHER" tty.usbserial-OTHER tty.usbserial-OTHER "" \
  "$dev/ttyUSB0" ttyUSB0 tty.usbserial-PtTFP8W4 SUUNTO >"$tmp/expected"
diff "$tmp/expected" "$tmp/ports" || fail "ports listing"
[ "$("$nerelio" detect --type SUUNTO)" = "$dev/ttyUSB0" ] || fail "detect SUUNTO"
[ "$("$nerelio" detect --type "SUUNTO EMU")" = "NO PORT NEEDED" ] || fail "detect SUUNTO EMU"
"$nerelio" detect --type MARES >/dev/null 2>"$tmp/err" && fail "detect MARES without its cable"
grep -qx "nerelio: Not found" "$tmp/err" || fail "detect failure message: $(cat "$tmp/err")"
echo ok
