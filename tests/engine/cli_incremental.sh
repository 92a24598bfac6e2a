#!/usr/bin/env bash
# Only new dives, end to end: the nerelio tool against the stand-in service, reading emulated
# Suunto computers over their serial line, one of them logging a new dive between two uploads.
# Run inside a private keyring session.
set -u
nerelio=$1
service=$2
tls=$3
ptymodem=$4
tmp=$(mktemp -d)
svc=
sims=
trap '[ -n "$svc" ] && kill $svc 2>/dev/null; for s in $sims; do kill $s 2>/dev/null; done; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/cli_common.sh"
start_service
export NERELIO_API_BASE=${base}api/
echo $password | "$nerelio" login --email $email >/dev/null 2>"$tmp/err" || fail "login: $(cat "$tmp/err")"

# Starts a simulated Suunto with the given serial number; its standard input is fifo $1.
simulate() {
  mkfifo "$tmp/$1"
  "$nerelio" simulate suunto --serial "$2" <"$tmp/$1" >"$tmp/$1.out" 2>"$tmp/$1.err" &
  sims="$sims $!"
  exec {fd}>"$tmp/$1"
  eval "$1_fd=$fd"
  for _ in $(seq 100); do [ -s "$tmp/$1.out" ] && break; sleep 0.1; done
  eval "$1_pty=\$(head -n1 \"\$tmp/\$1.out\")"
}
# upload PTY [--all]: the tool's standard output in $out, its standard error in $err.
upload() {
  LD_PRELOAD=$ptymodem "$nerelio" upload --type SUUNTO --port "$@" >"$tmp/out" 2>"$tmp/err" ||
    fail "upload $*: $(cat "$tmp/err")"
  out=$(cat "$tmp/out") err=$(cat "$tmp/err")
}

simulate first 1234405
simulate second 7654321

upload "$first_pty"
grep -q "^Read 5 dives$" <<<"$err" || fail "first upload: $err"
grep -q "uploads/1/complete" <<<"$out" || fail "first address: $out"

upload "$first_pty"
[ "$out" = "No new dives on your Suunto Vyper since 2010-07-31 14:34." ] || fail "second upload: $out"

# A dive: the next upload sends it alone.
echo dive >&"$first_fd"
for _ in $(seq 50); do grep -q "Added a dive" "$tmp/first.out" && break; sleep 0.1; done
grep -q "^Added a dive on 2010-08-01 09:30$" "$tmp/first.out" || fail "no dive added: $(cat "$tmp/first.out")"
upload "$first_pty"
grep -q "^Read 1 dive$" <<<"$err" || fail "after the new dive: $err"
grep -q "uploads/2/complete" <<<"$out" || fail "new dive's address: $out"

# The same model with another serial number has its own newest dive.
upload "$second_pty"
grep -q "^Read 5 dives$" <<<"$err" || fail "other computer: $err"
upload "$second_pty"
grep -q "^No new dives" <<<"$out" || fail "other computer again: $out"
upload "$first_pty"
[ "$out" = "No new dives on your Suunto Vyper since 2010-08-01 09:30." ] || fail "first again: $out"

# Downloading alone stops at the known dive too, and --all reads everything.
LD_PRELOAD=$ptymodem "$nerelio" download --type SUUNTO --port "$first_pty" >"$tmp/doc" 2>"$tmp/err" ||
  fail "download: $(cat "$tmp/err")"
grep -q "^No new dives on your Suunto Vyper since 2010-08-01 09:30.$" "$tmp/err" || fail "download note: $(cat "$tmp/err")"
grep -q "<DIVE>" "$tmp/doc" && fail "download with no new dive wrote dives"
upload "$first_pty" --all
grep -q "^Read 6 dives$" <<<"$err" || fail "--all: $err"

# forget clears every computer of the model.
"$nerelio" forget --type SUUNTO >"$tmp/out" || fail "forget"
grep -q "^Forgot the dives uploaded from 2 computers of type SUUNTO" "$tmp/out" || fail "forget: $(cat "$tmp/out")"
upload "$second_pty"
grep -q "^Read 5 dives$" <<<"$err" || fail "after forget: $err"
echo "ok"
