#!/usr/bin/env bash
# The hostile server does what its modes say, seen through curl: a drip too slow for a client's
# speed limit (and whole without one), a redirect to the other origin, a huge body of the size
# asked, a reply nested without end, a dropped request, a given status; and each request recorded
# as it arrived.
#   hostile-server-check.sh TLS_DIR
set -euo pipefail
tls=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/nerelio-hostile.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- server:"; cat "$work/err" || true; exit 1; }

python3 "$here/hostile_server.py" --cert "$tls/server.pem" --key "$tls/server.key" --log "$work/log.jsonl" \
  --lifetime 60 --redirect-origin https://127.0.0.1:9 \
  --route /drip drip rate=5 size=10 \
  --route /drip/fast drip rate=400 headfirst=1 body=all-of-it \
  --route /huge huge mb=3 \
  --route /drop drop-after-read \
  --route /redirect redirect \
  --route /deep deep \
  --route /api/computerupload.json status code=401 'body={"success":false,"message":"Please sign in"}' \
    'header=WWW-Authenticate: Token' \
  >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do [ -s "$work/out" ] && break; sleep 0.1; done
port=$(head -n 1 "$work/out")
[[ "$port" =~ ^[0-9]+$ ]] || fail "no port on the first line: $(cat "$work/out")"
base=https://127.0.0.1:$port
call() { curl -sS --cacert "$tls/ca.pem" --max-time 20 "$@"; }

# Drip: a client asking for 100 bytes/s gives up (curl's exit 28); without a limit it all arrives.
rc=0
call -o /dev/null --speed-limit 100 --speed-time 1 "$base/drip" 2>/dev/null || rc=$?
[ "$rc" -eq 28 ] || fail "the drip met a 100 bytes/s limit (curl exit $rc)"
[ "$(call "$base/drip/fast")" = "all-of-it" ] || fail "the fast drip's body"

# Redirect: 307 to the other origin, same path and query.
out=$(call -o /dev/null -w '%{http_code} %{redirect_url}' "$base/redirect/x?y=1")
[ "$out" = "307 https://127.0.0.1:9/redirect/x?y=1" ] || fail "redirect: $out"

# Huge: the size asked.
[ "$(call "$base/huge" | wc -c)" -eq $((3 * 1024 * 1024)) ] || fail "huge body size"

# Deep: 150,000 opening brackets and nothing else.
[ "$(call "$base/deep" | tr -d '[' | wc -c)" -eq 0 ] && [ "$(call "$base/deep" | wc -c)" -eq 150000 ] ||
  fail "deep body"

# Drop: the request is read whole, then no reply (curl's exit 52).
head -c 200000 /dev/zero >"$work/body"
rc=0
call -o /dev/null --data-binary @"$work/body" "$base/drop" 2>/dev/null || rc=$?
[ "$rc" -eq 52 ] || fail "drop answered (curl exit $rc)"

# Status: code, body and header as given; a chunked form is read and counted.
out=$(call -i -H "Idempotency-Key: k-1" -H "Transfer-Encoding: chunked" --form-string "xmlFormSend=<dive/>" \
  "$base/api/computerupload.json")
grep -q '^HTTP/1.1 401' <<<"$out" || fail "status: $out"
grep -q '^WWW-Authenticate: Token' <<<"$out" || fail "status header: $out"
grep -qx '{"success":false,"message":"Please sign in"}' <<<"$out" || fail "status body: $out"
[ "$(call -o /dev/null -w '%{http_code}' "$base/nowhere")" = 404 ] || fail "unrouted path"

# The record, one line per request, in order.
python3 - "$work/log.jsonl" <<'EOF' || fail "record: $(cat "$work/log.jsonl")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
got = [(r["method"], r["path"], r["mode"]) for r in lines]
want = [("GET", "/drip", "drip"), ("GET", "/drip/fast", "drip"), ("GET", "/redirect/x", "redirect"),
        ("GET", "/huge", "huge"), ("GET", "/deep", "deep"), ("GET", "/deep", "deep"), ("POST", "/drop", "drop-after-read"), ("POST", "/api/computerupload.json", "status"),
        ("GET", "/nowhere", "none")]
assert got == want, got
drop, upload = lines[6], lines[7]
assert drop["body_size"] == 200000, drop
assert drop["headers"]["content-length"] == "200000", drop
assert upload["headers"]["idempotency-key"] == "k-1", upload
assert upload["headers"]["transfer-encoding"] == "chunked", upload
assert upload["body_size"] > len("<dive/>"), upload
assert lines[2]["query"] == "y=1", lines[2]
EOF
echo "hostile server: drip, redirect, huge, drop, status and the record work"
