# Sourced by the command-line tests: a private HOME, no dive computer library, the demo account,
# and start_service [SERVICE OPTIONS], which starts the stand-in service and sets $svc and $base.
# Expects $service, $tls and $tmp; defines fail.
fail() { echo "FAIL: $*"; exit 1; }

export HOME=$tmp/home
mkdir -p "$HOME"
export NERELIO_LIBDC_PATH=/nonexistent/libdivecomputer.so.0
export NERELIO_CA_BUNDLE=$tls/ca.pem
# The drivers' pauses between commands are the computers' own pace; these tests are about what is
# read, sent and kept, so the emulated computers are read without them.
export NERELIO_SUUNTO_COMMAND_PAUSE_MS=0 NERELIO_MARES_WRITE_PAUSE_MS=0
email=demo@nerelio.test
password=Coral-Reef-42

start_service() {
  NERELIO_DEMO_EMAIL=$email NERELIO_DEMO_PASSWORD=$password \
    "$service" --cert "$tls/server.pem" --key "$tls/server.key" "$@" >"$tmp/svc.out" 2>"$tmp/svc.err" &
  svc=$!
  for _ in $(seq 300); do [ -s "$tmp/svc.out" ] && break; sleep 0.1; done
  base=$(grep -o 'https://[^ ]*' "$tmp/svc.out")
  [ -n "$base" ] || fail "service did not start: $(cat "$tmp/svc.err")"
}
