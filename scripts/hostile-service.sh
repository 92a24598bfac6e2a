#!/usr/bin/env bash
# Slow reproductions against freshly started stand-in services on 127.0.0.1, each bounded in time
# (about two minutes in all); prints what it finds and exits non-zero when the service
# misbehaves. Not part of the CTest suite.
#   scripts/hostile-service.sh [BUILD_DIR]
#  1. 70 clients sending a byte every 3 s (half within the TLS handshake, half within the request
#     headers), more than the service's 64 workers, while a normal request is made: the request is
#     answered once the deadline has cut the tricklers, and none keeps its connection for good.
#     Also how long a silent connection is kept.
#  2. A 300 MB upload, announced by Content-Length and then chunked: refused with 413, with the
#     service's peak resident memory; a 300 MB chunked body that is no form: refused with 415 from
#     its headers, without reading it.
#  3. Two uploads with the same Idempotency-Key: one stored, the same reply twice.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
service_bin=$build/tools/nerelio-service/nerelio-service
[ -x "$service_bin" ] || { echo "no $service_bin: build the nerelio-service target first"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/nerelio-hostile-service.XXXXXX")
service_pid=
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT
tls=$work/tls
bash "$root/tools/nerelio-service/make-cert.sh" "$tls"
export NERELIO_API_KEY=HostileCheck0001
export NERELIO_DEMO_EMAIL=hostile@nerelio.test NERELIO_DEMO_PASSWORD=hostile-check-pass
problems=0
problem() { echo "  PROBLEM: $*"; problems=$((problems + 1)); }

# start_service [OPTIONS...]: sets base and service_pid.
start_service() {
  : >"$work/service.out"
  "$service_bin" --cert "$tls/server.pem" --key "$tls/server.key" --control "$@" \
    >"$work/service.out" 2>>"$work/service.err" &
  service_pid=$!
  base=
  for _ in $(seq 100); do
    base=$(sed -n 's/^nerelio-service listening on //p' "$work/service.out")
    [ -n "$base" ] && break
    sleep 0.1
  done
  [ -n "$base" ] || { cat "$work/service.err"; echo "the service did not start"; exit 1; }
  port=${base##*:}; port=${port%/}
}
stop_service() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=
  fi
}
peak_mb() { awk '/^VmHWM/ { printf "%d", $2 / 1024 }' "/proc/$service_pid/status"; }
call() { curl -sS --cacert "$tls/ca.pem" "$@"; }
sign_in() {
  local login
  login=$(call -d apikey=$NERELIO_API_KEY -d email=$NERELIO_DEMO_EMAIL -d password=$NERELIO_DEMO_PASSWORD \
    "${base}api/login_email")
  token=$(printf '%s' "$login" | sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p')
  user=$(printf '%s' "$login" | sed -n 's/.*"id":\([0-9]*\).*/\1/p')
  [ -n "$token" ] || { echo "sign-in failed: $login"; exit 1; }
}

# Slow clients: python3 slow.py PORT COUNT INTERVAL SECONDS CA. Each sends one byte per INTERVAL
# for at most SECONDS; half of them trickle the TLS handshake, half the request's headers. Prints
# "CLOSED LONGEST": how many the service closed within SECONDS, and the longest of those, in seconds.
cat >"$work/slow.py" <<'EOF'
import select, socket, ssl, sys, threading, time
port, count, interval, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
context = ssl.create_default_context(cafile=sys.argv[5])
kept = []
lock = threading.Lock()

def client_hello():
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()

def closed_within(sock, wait):
    """True once the service has closed the connection; waits up to `wait` seconds."""
    end = time.monotonic() + wait
    while True:
        left = end - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return False
        try:
            sock.recv(1)
            return True  # the end, or an answer: either way the trickle is over
        except (ssl.SSLWantReadError, BlockingIOError):
            continue  # a session ticket
        except OSError:
            return True

def closed(start):
    with lock:
        kept.append(time.monotonic() - start)

def trickle(sock, data, start):
    sock.setblocking(False)
    for i in range(len(data)):
        if time.monotonic() - start > seconds:
            return
        try:
            sock.send(data[i:i + 1])
        except OSError:
            return closed(start)
        if closed_within(sock, interval):
            return closed(start)

def handshake_dripper():
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as s:
        trickle(s, client_hello(), start)

def header_dripper():
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as raw:
        try:
            s = context.wrap_socket(raw, server_hostname="127.0.0.1")
        except OSError:
            return closed(start)
        with s:
            trickle(s, b"GET /api/version/agent_linux HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-Pad: 0\r\n" * 20, start)

threads = [threading.Thread(target=handshake_dripper if i % 2 else header_dripper) for i in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join(seconds + 10)
print(len(kept), "%.0f" % max(kept, default=0))
EOF

# A TLS connection that sends nothing: seconds until the service closes it (at most 30).
cat >"$work/silent.py" <<'EOF'
import socket, ssl, sys, time
context = ssl.create_default_context(cafile=sys.argv[2])
with socket.create_connection(("127.0.0.1", int(sys.argv[1]))) as raw:
    with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
        s.settimeout(30)
        start = time.monotonic()
        try:
            s.recv(1)
            print("%.1f" % (time.monotonic() - start))
        except socket.timeout:
            print("never")
        except OSError:
            print("%.1f" % (time.monotonic() - start))
EOF

# normal_request MAX: "STATUS SECONDS" of a plain request, or "none MAX" without an answer in MAX s.
normal_request() {
  local out
  out=$(call -o /dev/null --max-time "$1" -w '%{http_code} %{time_total}' "${base}api/version/agent_linux" 2>/dev/null) ||
    out="none $1"
  echo "$out"
}

echo "1. Seventy slow clients, a byte every 3 s, for the 64 workers"
start_service
python3 "$work/slow.py" "$port" 70 3 75 "$tls/ca.pem" >"$work/slow.out" &
slow_pid=$!
sleep 4
read -r status seconds < <(normal_request 60)
echo "  a normal request while they trickle: $status in $seconds s"
[ "$status" = 200 ] || problem "the service did not answer while slow clients trickled"
wait "$slow_pid" || true
read -r closed longest <"$work/slow.out"
# Those queued behind the full pool wait for a worker before their own deadline starts.
echo "  the service closed $closed of the 70 connections, the last after $longest s"
[ "$closed" = 70 ] || problem "$((70 - closed)) slow clients kept their connection for 75 s"
echo "  a silent connection is closed after $(python3 "$work/silent.py" "$port" "$tls/ca.pem") s"
stop_service

echo "2. A 300 MB upload"
start_service
sign_in
truncate -s 300M "$work/300mb"  # sparse: no disk used
before=$(peak_mb)
out=$(call -o "$work/reply" -w '%{http_code} in %{time_total} s' --max-time 60 -F apikey=$NERELIO_API_KEY \
  -F user_id="$user" -F auth_token="$token" -F xmlFormSend=@"$work/300mb" "${base}api/computerupload.json" ||
  echo "failed")
echo "  announced by Content-Length: $out, $(cat "$work/reply" 2>/dev/null)"
[ "${out%% *}" = 413 ] || problem "no 413 for the announced 300 MB"
out=$(call -o "$work/reply" -w '%{http_code} in %{time_total} s' --max-time 60 -H "Transfer-Encoding: chunked" \
  -F apikey=$NERELIO_API_KEY -F user_id="$user" -F auth_token="$token" -F xmlFormSend=@"$work/300mb" \
  "${base}api/computerupload.json" || echo "failed")
echo "  chunked: $out"
[ "${out%% *}" = 413 ] || problem "no 413 for the chunked 300 MB"
# No form at all: refused from its headers, so little of the body goes out before the answer.
out=$(call -o "$work/reply" -w '%{http_code} in %{time_total} s, %{size_upload} bytes sent' --max-time 60 \
  -X POST -H "Transfer-Encoding: chunked" -H "Content-Type: application/octet-stream" -T "$work/300mb" \
  "${base}api/computerupload.json" 2>/dev/null || echo "failed")
echo "  chunked, not a form: $out"
[ "${out%% *}" = 415 ] || problem "no 415 for the chunked 300 MB that is not a form"
sent=$(sed -n 's/.*s, \([0-9]*\) bytes sent/\1/p' <<<"$out")
[ -n "$sent" ] && [ "$sent" -lt $((32 * 1024 * 1024)) ] || problem "the body that is not a form was read: $out"
after=$(peak_mb)
echo "  service's peak resident memory: $before MB before, $after MB after"
[ "$after" -lt 200 ] || problem "the refused uploads took $after MB"
[ "$(call "${base}control/count/uploads")" = '{"count":0}' ] || problem "a refused upload was stored"
rm -f "$work/300mb"

echo "3. The same Idempotency-Key twice"
upload() {
  call -H "Idempotency-Key: $1" --form-string apikey=$NERELIO_API_KEY --form-string user_id="$user" \
    --form-string auth_token="$token" --form-string computer_model=check --form-string "xmlFormSend=$2" \
    "${base}api/computerupload.json"
}
first=$(upload same-upload-1 "<first/>")
second=$(upload same-upload-1 "<first/>")
stored=$(call "${base}control/count/uploads" | tr -dc 0-9)
echo "  uploads stored: $stored; first reply $first"
[ "$stored" = 1 ] || problem "$stored uploads stored for one key"
[ "$first" = "$second" ] || problem "the second reply differs: $second"
stop_service

if [ "$problems" -eq 0 ]; then echo "no problems found"; else echo "$problems problem(s) found"; exit 1; fi
