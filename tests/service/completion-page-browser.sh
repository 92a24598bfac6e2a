#!/usr/bin/env bash
# Uploads dive documents of every producer to the stand-in service, loads each completion page in
# headless Chromium and checks what it renders; keeps screenshots of the pages.
#   completion-page-browser.sh SERVICE_BIN NERELIO_BIN TLS_DIR SCREENSHOT_DIR
set -euo pipefail
service_bin=$1 nerelio_bin=$2 tls=$3 shots=$4
here=$(cd "$(dirname "$0")" && pwd)
browser=$(command -v chromium || true)
[ -n "$browser" ] || { echo "chromium is not installed (scripts/deps.sh installs it)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nerelio-page.XXXXXX")
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home
mkdir -p "$HOME" "$shots"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY

fail() { echo "FAIL: $*"; exit 1; }

# The service, on a free port, with a demo account.
export NERELIO_API_KEY=PageTest00000001
export NERELIO_DEMO_EMAIL=page@nerelio.test NERELIO_DEMO_PASSWORD=page-test-pass
"$service_bin" --cert "$tls/server.pem" --key "$tls/server.key" --control >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
base=
for _ in $(seq 100); do
  base=$(sed -n 's/^nerelio-service listening on //p' "$work/service.out")
  [ -n "$base" ] && break
  sleep 0.1
done
[ -n "$base" ] || { cat "$work/service.err"; fail "the service did not start"; }
case "$base" in https://127.0.0.1:*) ;; *) fail "unexpected address $base" ;; esac

call() { curl -sS --cacert "$tls/ca.pem" "$@"; }
login=$(call -d apikey=$NERELIO_API_KEY -d email=$NERELIO_DEMO_EMAIL -d password=$NERELIO_DEMO_PASSWORD \
  "${base}api/login_email")
token=$(printf '%s' "$login" | sed -n 's/.*"token":"\([0-9a-zA-Z]*\)".*/\1/p')
user=$(printf '%s' "$login" | sed -n 's/.*"id":\([0-9]*\).*/\1/p')
[ -n "$token" ] && [ -n "$user" ] || fail "sign-in: $login"

# upload MODEL FILE: prints the completion address.
upload() {
  local reply
  reply=$(call --form-string apikey=$NERELIO_API_KEY --form-string user_id="$user" --form-string auth_token="$token" \
    --form-string "computer_model=$1" --form-string verFormSend=test -F "xmlFormSend=<$2" --form-string logFormSend=log \
    "${base}api/computerupload.json")
  printf '%s' "$reply" | sed -n 's/.*"completion_form_url":"\([^"]*\)".*/\1/p' | sed 's,\\/,/,g'
}

# show URL NAME: one Chromium run leaves the rendered DOM in $work/NAME.html and a screenshot in the
# screenshot folder.
show() {
  local shot=$shots/completion-page-$2.png
  rm -f "$shot"
  local rc=0
  timeout 40 "$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --ignore-certificate-errors \
    --hide-scrollbars --user-data-dir="$work/profile-$2" --window-size=900,2000 --screenshot="$shot" \
    --dump-dom "$1" >"$work/$2.html" 2>"$work/$2.err" || rc=$?
  [ $rc -eq 0 ] || { grep -v dbus/ "$work/$2.err" || true; fail "chromium could not load $1 (exit $rc)"; }
  [ -s "$shot" ] || fail "no screenshot of $1"
}

count() { grep -o -- "$1" "$2" | wc -l; }

# Documents: the two emulated computers as the agent writes them, the library's form from a file.
"$nerelio_bin" download --type "SUUNTO EMU" --output "$work/suunto.xml" >/dev/null 2>"$work/suunto.err" ||
  { cat "$work/suunto.err"; fail "Suunto emulator download"; }
"$nerelio_bin" download --type "MARES EMU" --output "$work/mares.xml" >/dev/null 2>"$work/mares.err" ||
  { cat "$work/mares.err"; fail "Mares emulator download"; }
cp "$here/library-dives.xml" "$work/library.xml"
head -c 300 "$work/suunto.xml" >"$work/broken.xml"

declare -A url
for name in suunto mares library; do
  url[$name]=$(upload "$name computer" "$work/$name.xml")
  [ -n "${url[$name]}" ] || fail "upload of $name"
done
# A document cut short, with markup in the model name.
url[broken]=$(upload "<script>document.body.innerHTML='owned'</script><img src=x>" "$work/broken.xml")
[ -n "${url[broken]}" ] || fail "upload of the cut document"
for name in suunto mares library broken; do show "${url[$name]}" "$name"; done

for name in suunto mares library; do
  dives=$(count '<DIVE>' "$work/$name.xml")
  [ "$dives" -gt 0 ] || fail "$name: the document has no dives"
  grep -q '<h1>Upload received</h1>' "$work/$name.html" || fail "$name: no heading"
  [ "$(count '<tr class="dive-row">' "$work/$name.html")" -eq "$dives" ] || fail "$name: not one row per dive"
  [ "$(count '<svg class="profile"' "$work/$name.html")" -ge 1 ] || fail "$name: no profile chart"
  [ "$(count '<polyline class="line" points="[0-9]' "$work/$name.html")" -ge 1 ] || fail "$name: empty chart"
  echo "$name: $dives dives, $(count '<g class="alarm">' "$work/$name.html") alarm marks"
done

# The library file's dives as drawn.
grep -q '<td class="text">2024-03-05</td><td class="text">09:04:03</td><td>0 min 50 s</td><td>12.4 m</td><td>22.0 °C</td><td>6</td>' \
  "$work/library.html" || fail "library: first row"
[ "$(count '<svg class="profile"' "$work/library.html")" -eq 1 ] || fail "library: one dive has no depths"
grep -q 'This dive has no depth samples to draw.' "$work/library.html" || fail "library: no note for the dive without depths"
grep -q '<title>ASCENT at 0:20</title>' "$work/library.html" || fail "library: alarm mark"
grep -q '<li>0:20 at 12.4 m: ASCENT</li>' "$work/library.html" || fail "library: alarm list"

# The cut document: a clear message, the model name shown as text, the upload stored as it arrived.
grep -q 'id="unreadable">The dives of this upload cannot be shown: The dive document is not well-formed XML' \
  "$work/broken.html" || fail "broken: no message"
grep -q '<table' "$work/broken.html" && fail "broken: a table was drawn"
grep -q '<script\|<img' "$work/broken.html" && fail "broken: markup from the upload was rendered"
grep -qF 'Your dives from the &lt;script&gt;document.body.innerHTML' "$work/broken.html" ||
  fail "broken: the model name is not shown as text"
id=${url[broken]%%/complete*}; id=${id##*/}
call "${base}control/upload/$id" >"$work/stored.json"
grep -qF "\"xmlFormSend\":\"$(cat "$work/broken.xml")\"" "$work/stored.json" || fail "broken: not stored as received"

echo "completion pages render; screenshots in $shots"
