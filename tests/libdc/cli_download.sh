#!/usr/bin/env bash
# The command-line tool through the stand-in library's unscripted models and dives: both builds
# list the same models and download the same document; a missing library leaves only the native
# models and fails a library download with the loader's reason.
set -euo pipefail
nerelio=$1
v8=$2
v9=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp

expected="<profile udcf='1'><device><model></model></device><REPGROUP>"
for n in 2 1; do
  day=$((10 + n)); hour=$((12 - n))
  expected+="<DIVE><PROGRAM><fingerprint>C0FFEE0$n</fingerprint></PROGRAM>"
  expected+="<DATE>2025-07-$day</DATE><TIME>$hour:15:00</TIME>"
  expected+="<gases><mix><mixname>0</mixname><o2>0.320</o2><n2>0.680</n2><he>0.000</he></mix></gases>"
  expected+="<salinity type=\"1\">1025.0</salinity><atmospheric>1.01300</atmospheric>"
  expected+="<DURATION>90</DURATION><TEMPERATURE>23.50</TEMPERATURE><SAMPLES>"
  expected+="<t>00</t><d>0.00</d><temperature>26.00</temperature>"
  expected+="<t>30</t><d>14.20</d><pressure tank=\"0\">198.50</pressure>"
  expected+="<t>60</t><d>18.75</d><temperature>23.50</temperature>"
  expected+="<ALARM type=\"8\" time=\"60\" flags=\"0\" value=\"0\">bookmark</ALARM>"
  expected+="<t>90</t><d>0.00</d></SAMPLES></DIVE>"
done
expected+="</REPGROUP></profile>"

for lib in "$v8" "$v9"; do
  NERELIO_LIBDC_PATH=$lib "$nerelio" models >"$tmp/models"
  grep -q $'^Mares\tPuck Pro\tLDC Mares Puck Pro\t' "$tmp/models" \
    || { echo "no library model listed with $lib"; cat "$tmp/models"; exit 1; }
  # The Vyper is listed once, with the native driver; the library's key still reads it (below).
  [ "$(grep -c $'^Suunto\tVyper' "$tmp/models")" -eq 1 ] &&
    grep -q $'^Suunto\tVyper (Nerelio internal driver)\tSUUNTO\t' "$tmp/models" \
    || { echo "the Vyper is not listed once with $lib"; cat "$tmp/models"; exit 1; }
  grep -q $'^Uwatec\tAladin Tec\tLDC Uwatec Aladin Tec\t$' "$tmp/models" \
    || { echo "Uwatec model missing with $lib"; exit 1; }

  NERELIO_LIBDC_PATH=$lib "$nerelio" download --type "LDC Suunto Vyper" --port /dev/ttyFAKE \
    --output "$tmp/doc" 2>"$tmp/err"
  grep -q "Downloaded 2 dives" "$tmp/err" || { echo "progress missing"; cat "$tmp/err"; exit 1; }
  [ "$(cat "$tmp/doc")" = "$expected" ] || { echo "document differs with $lib:"; cat "$tmp/doc"; exit 1; }

  # Models without a serial cable: the device search finds the model's own device and the
  # download opens it without --port.
  NERELIO_LIBDC_PATH=$lib "$nerelio" ports --type "LDC Atomic Aquatics Cobalt" >"$tmp/found" 2>"$tmp/err"
  grep -q $'^usb:0471:0888\t' "$tmp/found" || { echo "USB device not listed with $lib"; cat "$tmp/found" "$tmp/err"; exit 1; }
  for type in "LDC Atomic Aquatics Cobalt" "LDC Uwatec Galileo Sol"; do
    NERELIO_LIBDC_PATH=$lib "$nerelio" download --type "$type" --output "$tmp/doc" 2>"$tmp/err" \
      || { echo "$type download failed with $lib"; cat "$tmp/err"; exit 1; }
    grep -q "^Using " "$tmp/err" || { echo "$type: no device chosen"; cat "$tmp/err"; exit 1; }
    [ "$(cat "$tmp/doc")" = "$expected" ] || { echo "$type document differs with $lib:"; cat "$tmp/doc"; exit 1; }
  done
  if NERELIO_LIBDC_PATH=$lib "$nerelio" download --type "LDC Atomic Aquatics Cobalt" --port usbhid:1493:0030 \
      >/dev/null 2>"$tmp/err"; then
    echo "a port of a transport the model lacks was used"; exit 1
  fi
  grep -q "does not connect over" "$tmp/err" || { echo "unexpected refusal:"; cat "$tmp/err"; exit 1; }
done

if NERELIO_LIBDC_PATH=/nonexistent/libdivecomputer.so.0 "$nerelio" download \
    --type "LDC Suunto Vyper" --port /dev/ttyFAKE 2>"$tmp/err" >/dev/null; then
  echo "download without a library succeeded"; exit 1
fi
grep -q "Impossible to load library : /nonexistent/libdivecomputer.so.0" "$tmp/err" \
  || { echo "unexpected error:"; cat "$tmp/err"; exit 1; }
NERELIO_LIBDC_PATH=/nonexistent/libdivecomputer.so.0 "$nerelio" models >"$tmp/models"
if grep -q "LDC " "$tmp/models"; then echo "library models without a library"; exit 1; fi
echo ok
