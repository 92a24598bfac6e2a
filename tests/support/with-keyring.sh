#!/usr/bin/env bash
# Runs a command in a private D-Bus session with an unlocked gnome-keyring and a private HOME.
# The unlock password must not be empty, or the daemon asks a prompter instead of creating the keyring.
set -euo pipefail
exec dbus-run-session -- bash -c '
  export HOME=$(mktemp -d)
  trap "rm -rf \"$HOME\"" EXIT
  eval "$(printf nerelio-test-keyring | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  "$@"
' with-keyring "$@"
