#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds, and runs the agent against the local stand-in service.
# With no display it runs the same upload through the command-line tool instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/deps.sh"
# Only the programs the demo runs: the tests and benchmarks are left for scripts/test.sh.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  NERELIO_BUILD_TARGETS="nerelio nerelio-service" "$root/scripts/build.sh"
else
  NERELIO_BUILD_TARGETS="NerelioAgent nerelio-service" "$root/scripts/build.sh"
fi

tls=$build/tools/nerelio-service/tls
work=$(mktemp -d "${TMPDIR:-/tmp}/nerelio-run.XXXXXX")
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM

source "$root/tools/nerelio-service/demo-account.sh"
mkfifo "$work/out"
"$build/tools/nerelio-service/nerelio-service" --cert "$tls/server.pem" --key "$tls/server.key" \
  --db "$work/service.db" > "$work/out" 2> "$work/service.log" &
service_pid=$!
read -r -t 20 line < "$work/out" || { echo "The stand-in service did not start:"; cat "$work/service.log"; exit 1; }
base=https://${line#*https://}
echo "Stand-in service: $base"

export NERELIO_CA_BUNDLE=$tls/ca.pem
export NERELIO_API_BASE=${base}api/
export NERELIO_SERVICE_WEB=$base NERELIO_SERVICE_HOME=$base
export NERELIO_SUPPORT_TICKET_URL=${base}desk/api/v1/tickets.json
export NERELIO_FACEBOOK_WEB=${base}facebook/ NERELIO_FACEBOOK_GRAPH=${base}graph/

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display here: uploading the emulated computers with the command-line tool instead."
  echo "(On a desktop session this command starts the agent, $build/src/ui/NerelioAgent.)"
  # A private home: the session and the settings of this run stay out of the user's own.
  export HOME=$work/home
  unset DBUS_SESSION_BUS_ADDRESS
  mkdir -p "$HOME"
  # The completion pages are kept, since the service stops with this script; they need no network.
  pages=$build/run-pages
  mkdir -p "$pages"
  for type in "SUUNTO EMU" "MARES EMU"; do
    # The last line is the completion address (the first says who signed in).
    url=$(printf '%s\n' "$NERELIO_DEMO_PASSWORD" |
      "$build/tools/nerelio/nerelio" upload --type "$type" --email "$NERELIO_DEMO_EMAIL" | tail -n 1)
    page=$pages/$(printf '%s' "$type" | tr 'A-Z ' 'a-z-').html
    curl -sS --fail --cacert "$tls/ca.pem" "$url" > "$page"
    echo "$type: $url"
    echo "  dives received: $(grep -o '<tr class="dive-row">' "$page" | wc -l)," \
      "profiles drawn: $(grep -o '<svg class="profile"' "$page" | wc -l); page saved as $page"
  done
  exit 0
fi

# The demo leaves the user's desktop as it was: the agent's settings, pending uploads, instance
# lock, autostart entry and caches go to a folder of this run under build/, and its secrets get a
# Secret Service name of their own, removed from the keyring when the agent ends.
run_dir=$build/run-desktop
rm -rf "$run_dir"
mkdir -p "$run_dir/home" "$run_dir/config" "$run_dir/data" "$run_dir/cache"
user_home=$HOME
user_config=${XDG_CONFIG_HOME:-$user_home/.config}
user_data=${XDG_DATA_HOME:-$user_home/.local/share}
# The desktop's look and the X server's key still come from the user's own files, read-only.
for kept in gtk-3.0 dconf fontconfig; do
  [ -e "$user_config/$kept" ] && ln -s "$user_config/$kept" "$run_dir/config/$kept"
done
for kept in icons themes fonts; do
  [ -e "$user_data/$kept" ] && ln -s "$user_data/$kept" "$run_dir/data/$kept"
done
if [ -z "${XAUTHORITY:-}" ] && [ -e "$user_home/.Xauthority" ]; then export XAUTHORITY=$user_home/.Xauthority; fi
export HOME=$run_dir/home XDG_CONFIG_HOME=$run_dir/config XDG_DATA_HOME=$run_dir/data XDG_CACHE_HOME=$run_dir/cache
export NERELIO_SECRET_SERVICE=NerelioAgent-demo-$$
forget_secrets() {
  removed=$(/usr/bin/python3 "$root/scripts/clear-secrets.py" "$NERELIO_SECRET_SERVICE" || echo "?")
  echo "Removed from the keyring: $removed item(s) of this run ($NERELIO_SECRET_SERVICE)."
}
cleanup_desktop() {
  forget_secrets
  cleanup
}
trap cleanup_desktop EXIT

echo "Sign in with $NERELIO_DEMO_EMAIL / $NERELIO_DEMO_PASSWORD, choose Suunto / Emulator (or"
echo "Mares / M2 Emulator) and press \"Upload Dives\". The emulated computers need no port: the agent"
echo "asks for one once; press \"Upload Dives\" again. Close the agent with \"Exit\" in its tray menu"
echo "or Ctrl+C here. Its settings, lock and autostart entry stay in $run_dir."
"$build/src/ui/NerelioAgent" || true
