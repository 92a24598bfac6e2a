#!/usr/bin/env bash
# `nerelio auto`: automatic upload switched per model for the computers dives were uploaded from,
# read back by the tool and as the agent reads it from the shared settings file.
set -u
nerelio=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
export HOME=$tmp/home NERELIO_LIBDC_PATH=/nonexistent/libdivecomputer.so.0
mkdir -p "$HOME"
cfg=$HOME/.NerelioAgent.cfg

# run STATUS ARGS...: the tool's output in $out and $err, its status checked.
run() {
  local want=$1
  shift
  "$nerelio" "$@" >"$tmp/out" 2>"$tmp/err"
  local rc=$?
  out=$(cat "$tmp/out") err=$(cat "$tmp/err")
  [ "$rc" -eq "$want" ] || fail "nerelio $* exited $rc, expected $want: $out $err"
}

# No computer uploaded from yet: nothing to switch, and the diver is told what to do first.
run 1 auto --type MARES on
case $err in *"no computer of type MARES has uploaded dives yet"*) ;; *) fail "no computer: $err" ;; esac
[ ! -e "$cfg" ] || ! grep -q autoUpload "$cfg" || fail "a choice was written for no computer"

# Two Mares and a Suunto dives were sent from (their newest dives, as uploads remember them).
cat >"$cfg" <<'CFG'
knownDive_MARES_8013 = "0102 2024-05-01 10:00";
knownDive_MARES_77 = "0304 2024-05-02 11:00";
knownDive_SUUNTO_1234405 = "0506 2024-05-03 12:00";
CFG
run 0 auto --type MARES
[ "$out" = "$(printf 'Mares M2, serial 8013\toff\nMares M2, serial 77\toff')" ] || fail "state before: $out"
run 0 auto --type MARES on
[ "$out" = "Automatic upload is on for 2 computers of type MARES" ] || fail "switch on: $out"
run 0 auto --type MARES
[ "$out" = "$(printf 'Mares M2, serial 8013\ton\nMares M2, serial 77\ton')" ] || fail "state after: $out"
grep -qx 'autoUpload_MARES_8013 = "on";' "$cfg" || fail "settings: $(cat "$cfg")"
# The other model is left as it was.
run 0 auto --type SUUNTO
[ "$out" = "$(printf 'Suunto Vyper, serial 1234405\toff')" ] || fail "other model: $out"
run 0 auto --type MARES off
[ "$out" = "Automatic upload is off for 2 computers of type MARES" ] || fail "switch off: $out"
grep -qx 'autoUpload_MARES_77 = "off";' "$cfg" || fail "settings off: $(cat "$cfg")"

# Usage errors: a state that is neither on nor off, a type key no driver knows, no type.
run 2 auto --type MARES maybe
case $err in *"'on' or 'off'"*) ;; *) fail "bad state: $err" ;; esac
run 2 auto --type mares on
case $err in *"did you mean 'MARES'"*) ;; *) fail "bad type: $err" ;; esac
run 2 auto on
run 0 help auto
case $out in "Usage: nerelio auto --type KEY [on|off]"*) ;; *) fail "help: $out" ;; esac
echo ok
