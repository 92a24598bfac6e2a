#!/usr/bin/env bash
# nerelio with Bluetooth LE models through the stand-in library and the fake bluetoothd on a
# private system bus: the model's devices listed, a PIN read from the terminal once and the access
# code kept in the Secret Service, a declined PIN's exit status.
set -euo pipefail
nerelio=$1
standin=$2
template=$3
python=$4
tmp=$(mktemp -d)
bus_pid=""
bluez_pid=""
cleanup() {
  [ -n "$bluez_pid" ] && kill "$bluez_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$tmp/err" ] && cat "$tmp/err" >&2; exit 1; }

cat >"$tmp/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir=$tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --fork --print-address=1 --print-pid=1 --config-file="$tmp/system.conf" >"$tmp/bus"
DBUS_SYSTEM_BUS_ADDRESS=$(sed -n 1p "$tmp/bus")
bus_pid=$(sed -n 2p "$tmp/bus")
export DBUS_SYSTEM_BUS_ADDRESS
"$python" -m dbusmock --system -t "$template" >/dev/null 2>"$tmp/bluez.log" &
bluez_pid=$!
for _ in $(seq 100); do
  owned=$(timeout 5 gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.bluez 2>/dev/null || true)
  [ "$owned" = "(true,)" ] && break
  sleep 0.1
done
[ "$owned" = "(true,)" ] || { cat "$tmp/bluez.log" >&2; fail "the fake bluetoothd did not start"; }
mock() { timeout 10 gdbus call --system --dest org.bluez --object-path / --method "org.bluez.Mock.$1" "${@:2}" >/dev/null; }
mock AddAdapter hci0 "test host"
mock AddDiveComputer hci0 C0:FF:EE:00:00:01 FQ123456 '{"pin": "123456"}'
mock AddDiveComputer hci0 C0:FF:EE:00:00:02 FQ654321 '{"pin": "654321"}'
mock AddDiveComputer hci0 3C:22:FB:00:00:01 "Phone of Kim" '{}'
mock AddDiveComputer hci0 D4:CA:6E:00:12:35 Petrel '{}'
mock AddDiveComputer hci0 D4:CA:6E:00:12:36 Tern '{}'
export NERELIO_LIBDC_PATH=$standin
i330r="LDC Aqualung i330R"

"$nerelio" ports --type "$i330r" >"$tmp/found" 2>"$tmp/err" || fail "ports --type"
[ "$(cat "$tmp/found")" = $'ble:C0:FF:EE:00:00:01\tFQ123456 (C0:FF:EE:00:00:01)\nble:C0:FF:EE:00:00:02\tFQ654321 (C0:FF:EE:00:00:02)' ] ||
  fail "devices listed: $(cat "$tmp/found")"

# A family shares its names: computers that do not say they are the model are listed all the
# same, marked, and the tool says none is the model itself.
perdix2="LDC Shearwater Perdix 2"
"$nerelio" ports --type "$perdix2" >"$tmp/found" 2>"$tmp/err" || fail "ports --type (family)"
[ "$(cat "$tmp/found")" = $'ble:D4:CA:6E:00:12:35\tPetrel (D4:CA:6E:00:12:35) - another model of its family\nble:D4:CA:6E:00:12:36\tTern (D4:CA:6E:00:12:36) - another model of its family' ] ||
  fail "family listed: $(cat "$tmp/found")"
grep -q "No device says it is a Shearwater Perdix 2; these are of its family:" "$tmp/err" || fail "no family note"

# Two computers of the model: the tool will not guess.
if "$nerelio" download --type "$i330r" </dev/null >/dev/null 2>"$tmp/err"; then fail "two devices, none chosen"; fi
grep -q "More than one Aqualung i330R was found; choose one with --port:" "$tmp/err" || fail "no choice asked"

echo 123456 | "$nerelio" download --type "$i330r" --port ble:C0:FF:EE:00:00:01 --output "$tmp/doc" 2>"$tmp/err" ||
  fail "download with the PIN"
grep -q "Enter the PIN shown on" "$tmp/err" || fail "the PIN was not asked"
[ "$(grep -o "<DIVE>" "$tmp/doc" | wc -l)" = 3 ] || fail "dives: $(cat "$tmp/doc")"
grep -q "<fingerprint>B1E00003</fingerprint>" "$tmp/doc" || fail "the newest dive's fingerprint: $(cat "$tmp/doc")"

# The access code the computer gave opens it from now on; nothing is read from the terminal.
"$nerelio" download --type "$i330r" --port ble:C0:FF:EE:00:00:01 --all --output "$tmp/doc" </dev/null 2>"$tmp/err" ||
  fail "download with the kept access code"
if grep -q "Enter the PIN" "$tmp/err"; then fail "the PIN was asked again"; fi

# The other computer: a PIN prompt left unanswered cancels. (What a wrong PIN does is
# BleDownload's, the tool only prints the error.)
set +e
"$nerelio" download --type "$i330r" --port ble:C0:FF:EE:00:00:02 </dev/null >/dev/null 2>"$tmp/err"
rc=$?
set -e
[ "$rc" = 130 ] || fail "a declined PIN exits $rc"
grep -q "Download cancelled" "$tmp/err" || fail "declined PIN message"
echo ok
