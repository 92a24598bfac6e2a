#!/usr/bin/env bash
# The nerelio tool against a hostile service: a reply that drips, one without end, a dropped
# reply, a redirect to another host, a reply nested without end. Nothing hangs; an upload that got no reply is kept as a
# pending upload; nothing reaches the other host. Run inside a private keyring session.
#   cli_hostile.sh NERELIO SERVICE TLS_DIR HOSTILE_SERVER
set -u
nerelio=$1
service=$2
tls=$3
hostile=$4
tmp=$(mktemp -d)
svc=
bad=
trap '[ -n "$svc" ] && kill $svc 2>/dev/null; [ -n "$bad" ] && kill $bad 2>/dev/null; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/cli_common.sh"
# Short limits so the test is quick; the drips below stay far under the minimum speed.
export NERELIO_HTTP_CONNECT_TIMEOUT=3 NERELIO_HTTP_STALL_TIMEOUT=3 NERELIO_HTTP_REQUEST_TIMEOUT=8

# A session from the real stand-in first.
start_service
echo $password | NERELIO_API_BASE=${base}api/ "$nerelio" login --email $email >/dev/null 2>"$tmp/err" ||
  fail "login: $(cat "$tmp/err")"

start_hostile() {
  [ -n "$bad" ] && { kill $bad 2>/dev/null; wait $bad 2>/dev/null; }
  # The new server's output file is truncated by its own process, after this shell goes on: a
  # leftover port from the last one must not be read as the new one's.
  rm -f "$tmp/bad.out"
  python3 "$hostile" --cert "$tls/server.pem" --key "$tls/server.key" --log "$tmp/hostile.jsonl" \
    --lifetime 120 --redirect-origin "${base%/}" "$@" >"$tmp/bad.out" 2>"$tmp/bad.err" &
  bad=$!
  for _ in $(seq 300); do [ -s "$tmp/bad.out" ] && break; sleep 0.1; done
  port=$(head -n 1 "$tmp/bad.out")
  [ -n "$port" ] || fail "hostile server did not start: $(cat "$tmp/bad.err")"
  export NERELIO_API_BASE=https://127.0.0.1:$port/api/
}

# Signing in against a reply that drips at 20 bytes a second fails instead of hanging.
start_hostile --route /api/login_email drip rate=20 size=4000 headfirst=1
echo $password | "$nerelio" login --email $email >"$tmp/out" 2>"$tmp/err" && fail "dripping sign-in succeeded"
grep -q "could not be reached" "$tmp/err" || fail "dripping sign-in message: $(cat "$tmp/err")"

# A reply nested 150,000 levels deep is refused unread, never a crash.
start_hostile --route /api/login_email deep
echo $password | "$nerelio" login --email $email >"$tmp/out" 2>"$tmp/err"
rc=$?
[ $rc -eq 1 ] || fail "deep sign-in reply: exit $rc: $(cat "$tmp/err")"
grep -q "could not be read" "$tmp/err" || fail "deep sign-in message: $(cat "$tmp/err")"

n=0
for mode in "drip rate=20 size=4000 headfirst=1" "huge" "drop-after-read" "redirect" "deep"; do
  # shellcheck disable=SC2086
  start_hostile --route /api/computerupload.json $mode
  "$nerelio" upload --all --type "SUUNTO EMU" >"$tmp/out" 2>"$tmp/err" || fail "$mode: $(cat "$tmp/err")"
  grep -q "stored as a pending upload" "$tmp/out" || fail "$mode not kept: $(cat "$tmp/out") $(cat "$tmp/err")"
  grep -q "maximumNumberOffline = \"$n\";" "$HOME/.NerelioAgent.cfg" || fail "$mode: no offline record $n"
  n=$((n + 1))
done
grep -q '"idempotency-key"' "$tmp/hostile.jsonl" || fail "uploads carried no idempotency key"

# SIGTERM while the dives are being sent: the transfer stops at once and the upload is kept.
start_hostile --route /api/computerupload.json drip rate=1 size=4000 headfirst=1
# The upload's shell truncates its files after this one goes on: the last upload's "Sending"
# must not be read as this one's.
: >"$tmp/out"; : >"$tmp/err"
NERELIO_HTTP_STALL_TIMEOUT=600 NERELIO_HTTP_LOW_SPEED_LIMIT=1 \
  "$nerelio" upload --all --type "SUUNTO EMU" >"$tmp/out" 2>"$tmp/err" &
up=$!
for _ in $(seq 300); do grep -q "Sending the dives to Nerelio" "$tmp/err" && break; sleep 0.1; done
grep -q "Sending the dives to Nerelio" "$tmp/err" || fail "the upload never started sending: $(cat "$tmp/err")"
sleep 1
kill -TERM $up
wait $up
rc=$?
[ $rc -eq 130 ] || fail "terminated upload exit code $rc: $(cat "$tmp/err")"
grep -q "stored as a pending upload" "$tmp/out" || fail "terminated upload not kept: $(cat "$tmp/out")"
grep -q "maximumNumberOffline = \"$n\";" "$HOME/.NerelioAgent.cfg" || fail "terminated upload: no offline record"
n=$((n + 1))

# The redirect pointed at the real service: neither the token nor the dives went there, so the
# next upload there is its first.
export NERELIO_API_BASE=${base}api/
"$nerelio" upload --all --type "SUUNTO EMU" >"$tmp/out" 2>"$tmp/err" || fail "upload: $(cat "$tmp/err")"
grep -q "uploads/1/complete" "$tmp/out" || fail "the redirected upload reached the other host: $(cat "$tmp/out")"
echo ok
