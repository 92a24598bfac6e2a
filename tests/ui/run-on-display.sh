#!/usr/bin/env bash
# Runs a test program on a virtual display of its own, in a private D-Bus session with an unlocked
# keyring and a private HOME, so the windows, the secure profile and the instance lock are the
# real ones and nothing touches the user's desktop. Works without any display (CI).
set -euo pipefail
home=$(mktemp -d "${TMPDIR:-/tmp}/nerelio-ui.XXXXXX")
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

# The server picks a free display number and writes it to the pipe, so parallel runs never collide.
exec 3< <(Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp 4>&1 >/dev/null 2>"$home/xvfb.log" & echo "pid $!")
read -r _ xvfb_pid <&3
read -r -t 20 display <&3 || { echo "Xvfb did not start:" >&2; cat "$home/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"
export HOME=$home
export NO_AT_BRIDGE=1 GTK_A11Y=none
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY

dbus-run-session -- bash -c '
  eval "$(printf nerelio-test-keyring | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  export GNOME_KEYRING_CONTROL
  "$@"' keyring "$@"
