#!/usr/bin/env bash
# Runs a test program with a HOME of its own (settings file, cookie folder) and, when the tools are
# installed, a private D-Bus session with an unlocked keyring, so the secure profile is the real
# Secret Service. Without them the secure profile falls back to memory for the run.
set -euo pipefail
home=$(mktemp -d "${TMPDIR:-/tmp}/nerelio-test.XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME=$home
unset DBUS_SESSION_BUS_ADDRESS
# Never the machine's Bluetooth: a test that wants BlueZ starts a fake one on a private bus.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$home/no-system-bus
if command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null; then
  dbus-run-session -- bash -c '
    eval "$(printf nerelio-test | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
    "$@"' keyring "$@"
else
  "$@"
fi
