#!/usr/bin/env bash
# Runs a test program with a HOME of its own and no session bus, so each test process starts with
# an empty settings profile and keeps secrets in memory.
set -euo pipefail
home=$(mktemp -d "${TMPDIR:-/tmp}/nerelio-test.XXXXXX")
trap 'rm -rf "$home"' EXIT
HOME=$home env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u XDG_RUNTIME_DIR "$@"
