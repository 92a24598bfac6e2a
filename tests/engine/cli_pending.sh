#!/usr/bin/env bash
# nerelio pending: the pending uploads listed, then sent as the agent sends them, by two programs
# at once, each upload reaching the service once. Run inside a private keyring session.
set -u
nerelio=$1
service=$2
tls=$3
tmp=$(mktemp -d)
svc=
trap '[ -n "$svc" ] && kill $svc 2>/dev/null; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/cli_common.sh"
# On disk and on one port, so the account, its session and the address outlive a restart.
start_service --control --db "$tmp/svc.sqlite"
port=${base##*:}; port=${port%/}
export NERELIO_API_BASE=${base}api/
export NERELIO_HTTP_CONNECT_TIMEOUT=3 NERELIO_HTTP_STALL_TIMEOUT=3
stop_service() { kill $svc; wait $svc 2>/dev/null; svc=; }
uploads_received() {
  curl -sf --cacert "$tls/ca.pem" "${base}control/requests" | grep -o '"path":"/api/computerupload.json"' | wc -l
}

echo $password | "$nerelio" login --email $email >/dev/null 2>"$tmp/err" || fail "login: $(cat "$tmp/err")"

"$nerelio" pending >"$tmp/out" 2>"$tmp/err" || fail "empty list"
[ ! -s "$tmp/out" ] || fail "empty list printed: $(cat "$tmp/out")"
grep -qx "nerelio: there are no pending uploads" "$tmp/err" || fail "empty list note: $(cat "$tmp/err")"

stop_service
"$nerelio" upload --type "SUUNTO EMU" >"$tmp/out" 2>"$tmp/err" || fail "offline upload: $(cat "$tmp/err")"
"$nerelio" upload --all --type "MARES EMU" >"$tmp/out" 2>"$tmp/err" || fail "offline upload: $(cat "$tmp/err")"

# Oldest first: date, model, dives, size.
"$nerelio" pending >"$tmp/list" 2>"$tmp/err" || fail "list: $(cat "$tmp/err")"
[ "$(wc -l <"$tmp/list")" -eq 2 ] || fail "list: $(cat "$tmp/list")"
sed -n 1p "$tmp/list" | grep -Eqx $'[0-9]{4}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}\tSuunto Emulator\t5 dives\t[0-9.]+ kB' ||
  fail "first line: $(cat "$tmp/list")"
sed -n 2p "$tmp/list" | grep -Eq $'\tMares M2 Emulator\t41 dives\t[0-9.]+ kB$' || fail "second line: $(cat "$tmp/list")"

# Still down: each outcome said, nothing changes, and the status says some stay.
"$nerelio" pending --resend >"$tmp/out" 2>"$tmp/err" && fail "resend while down succeeded"
grep -q "^Not sent, the service could not be reached: .*(Suunto Emulator, 5 dives)$" "$tmp/out" ||
  fail "offline outcome: $(cat "$tmp/out")"
grep -qx "nerelio: 2 uploads stay pending" "$tmp/err" || fail "offline status: $(cat "$tmp/err")"
"$nerelio" pending | cmp -s - "$tmp/list" || fail "the list changed"

# Back, and two programs send at once: each upload reaches the service once and is filed once.
start_service --control --db "$tmp/svc.sqlite" --port "$port"
"$nerelio" pending --resend >"$tmp/a.out" 2>"$tmp/a.err" &
a=$!
"$nerelio" pending --resend >"$tmp/b.out" 2>"$tmp/b.err" &
b=$!
wait $a || fail "first resender: $(cat "$tmp/a.err")"
wait $b || fail "second resender: $(cat "$tmp/b.err")"
[ "$(uploads_received)" -eq 2 ] || fail "uploads received: $(uploads_received); $(cat "$tmp"/[ab].out)"
[ "$(cat "$tmp/a.out" "$tmp/b.out" | grep -c '^Sent ')" -eq 2 ] || fail "sent lines: $(cat "$tmp"/[ab].out)"
cat "$tmp/a.out" "$tmp/b.out" | grep -q "^Sent .*(Mares M2 Emulator, 41 dives): ${base}uploads/[0-9]*/complete?t=" ||
  fail "sent outcome: $(cat "$tmp"/[ab].out)"
[ "$(grep -c '^isPending[0-9]* = "false";' "$HOME/.NerelioAgent.cfg")" -eq 2 ] || fail "history: $(grep isPending "$HOME/.NerelioAgent.cfg")"
"$nerelio" pending >"$tmp/out" 2>/dev/null || fail "list after"
[ ! -s "$tmp/out" ] || fail "still listed: $(cat "$tmp/out")"

# A refused session: said, with the way forward; the upload stays.
stop_service
"$nerelio" upload --type "SUUNTO EMU" --all >/dev/null 2>&1 || fail "offline upload"
start_service --control --db "$tmp/svc.sqlite" --port "$port"
curl -sS --fail-with-body --cacert "$tls/ca.pem" -d "path=/api/computerupload.json" -d kind=reply -d status=401 \
  --data-urlencode 'body={"success":false,"message":"Your session has expired"}' "${base}control/fault" >"$tmp/fault" 2>&1 || fail "fault: $(cat "$tmp/fault")"
"$nerelio" pending --resend >"$tmp/out" 2>"$tmp/err" && fail "refused resend succeeded"
grep -qx "nerelio: Your session has expired" "$tmp/err" || fail "refusal: $(cat "$tmp/err")"
grep -q "Sign in again with nerelio login --email E, then run nerelio pending --resend." "$tmp/err" ||
  fail "way forward: $(cat "$tmp/err")"
[ "$("$nerelio" pending 2>/dev/null | wc -l)" -eq 1 ] || fail "the refused upload was not kept"

"$nerelio" pending --bogus >/dev/null 2>"$tmp/err"
[ $? -eq 2 ] || fail "unknown option status"
"$nerelio" help pending | grep -q "^Usage: nerelio pending \[--resend\]" || fail "help"
echo ok
