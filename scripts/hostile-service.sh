#!/usr/bin/env bash
# Slow reproductions against freshly started stand-in services on 127.0.0.1, each bounded in time
# (about a minute and a half in all); prints what it finds and exits non-zero when the service
# misbehaves. Not part of the CTest suite.
#   scripts/hostile-service.sh [BUILD_DIR]
#  1. 12 clients sending a byte every 3 s (half within the TLS handshake, half within the request
#     headers) while a normal request is made: with 8 workers (the library's default here), then
#     with the service's default pool. Also how long a silent connection is kept.
#  2. A 300 MB upload, announced by Content-Length and then chunked: refused with 413, with the
#     service's peak resident memory.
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

# Slow clients: python3 slow.py PORT COUNT INTERVAL SECONDS. Each sends one byte per INTERVAL for
# at most SECONDS; half of them trickle the TLS handshake, half the request's headers.
cat >"$work/slow.py" <<'EOF'
import socket, ssl, sys, threading, time
port, count, interval, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
end = time.monotonic() + seconds
context = ssl.create_default_context(cafile=sys.argv[5])

def client_hello():
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()

def trickle(send, data):
    for i in range(len(data)):
        if time.monotonic() + interval > end:
            return
        send(data[i:i + 1])
        time.sleep(interval)

def handshake_dripper():
    with socket.create_connection(("127.0.0.1", port)) as s:
        try:
            trickle(s.sendall, client_hello())
        except OSError:
            pass

def header_dripper():
    with socket.create_connection(("127.0.0.1", port)) as raw:
        try:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                trickle(s.sendall, b"GET /api/version/agent_linux HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        except OSError:
            pass

threads = [threading.Thread(target=handshake_dripper if i % 2 else header_dripper) for i in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join(seconds + 5)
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

# normal_request: "STATUS SECONDS" of a plain request, or "none 10" without an answer in 10 s.
normal_request() {
  local out
  out=$(call -o /dev/null --max-time 10 -w '%{http_code} %{time_total}' "${base}api/version/agent_linux" 2>/dev/null) ||
    out="none 10"
  echo "$out"
}

echo "1. Twelve slow clients, a byte every 3 s"
for threads in 8 default; do
  if [ "$threads" = default ]; then start_service; else start_service --threads "$threads"; fi
  python3 "$work/slow.py" "$port" 12 3 16 "$tls/ca.pem" &
  slow_pid=$!
  sleep 4
  read -r status seconds < <(normal_request)
  echo "  $threads workers: a normal request while they trickle: $status in $seconds s"
  kill "$slow_pid" 2>/dev/null || true
  wait "$slow_pid" 2>/dev/null || true
  if [ "$threads" = default ]; then
    [ "$status" = 200 ] || problem "the service did not answer while slow clients trickled"
    echo "  a silent connection is closed after $(python3 "$work/silent.py" "$port" "$tls/ca.pem") s"
  fi
  stop_service
done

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
