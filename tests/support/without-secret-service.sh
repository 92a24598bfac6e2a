#!/usr/bin/env bash
# Runs a command with no session bus (so no Secret Service) and a private HOME.
set -euo pipefail
export HOME=$(mktemp -d)
trap 'rm -rf "$HOME"' EXIT
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u XDG_RUNTIME_DIR "$@"
