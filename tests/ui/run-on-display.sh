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
# Never the machine's Bluetooth: a test that wants BlueZ starts a fake one on a private bus.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$home/no-system-bus

# A desktop session's own XDG folders would otherwise receive the tests' autostart entries,
# sockets and caches.
export XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache \
       XDG_STATE_HOME=$home/.local/state XDG_RUNTIME_DIR=$home/.run
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# Addresses are opened through GIO, which starts the handler the machine registered for the
# scheme (a real browser wherever one is installed). The run's handler is a recorder that hands
# the address to the test's own browser ($HOME/bin/xdg-open, the same one xdg-open and $BROWSER
# reach), and the shared data folders are seen without their applications, so no other handler
# exists.
recorder=$home/.nerelio-test-browser
cat > "$recorder" <<'SCRIPT'
#!/bin/sh
if [ -x "$HOME/bin/xdg-open" ]; then exec "$HOME/bin/xdg-open" "$@"; fi
echo "run-on-display: the test installed no browser, not opening $*" >&2
exit 1
SCRIPT
chmod 0700 "$recorder"
cat > "$XDG_DATA_HOME/applications/nerelio-test-browser.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Test browser
Exec=$recorder %u
NoDisplay=true
MimeType=x-scheme-handler/http;x-scheme-handler/https;
ENTRY
printf '%s\n' '[Default Applications]' \
  'x-scheme-handler/http=nerelio-test-browser.desktop' 'x-scheme-handler/https=nerelio-test-browser.desktop' \
  '[Added Associations]' \
  'x-scheme-handler/http=nerelio-test-browser.desktop;' 'x-scheme-handler/https=nerelio-test-browser.desktop;' \
  > "$XDG_CONFIG_HOME/mimeapps.list"
cp "$XDG_CONFIG_HOME/mimeapps.list" "$XDG_DATA_HOME/applications/mimeapps.list"
# Each shared data folder is mirrored by links to everything in it but "applications": icons,
# schemas, themes and the MIME database stay.
data_dirs=
n=0
IFS=: read -r -a shared <<< "${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
for dir in "${shared[@]}"; do
  [ -d "$dir" ] || continue
  n=$((n + 1))
  mirror=$home/.xdg-data-$n
  mkdir "$mirror"
  for entry in "$dir"/*; do
    [ -e "$entry" ] && [ "$(basename "$entry")" != applications ] && ln -s "$entry" "$mirror/"
  done
  data_dirs=${data_dirs:+$data_dirs:}$mirror
done
export XDG_DATA_DIRS=${data_dirs:-$home/.xdg-data-none}

dbus-run-session -- bash -c '
  eval "$(printf nerelio-test-keyring | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  export GNOME_KEYRING_CONTROL
  "$@"' keyring "$@"
