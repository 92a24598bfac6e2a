#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds, and runs the agent against the local stand-in service.
# With no display it runs the same upload through the command-line tool instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/deps.sh"
"$root/scripts/build.sh"

tls=$build/tools/nerelio-service/tls
work=$(mktemp -d "${TMPDIR:-/tmp}/nerelio-run.XXXXXX")
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM

export NERELIO_DEMO_EMAIL=${NERELIO_DEMO_EMAIL:-demo@nerelio.test}
export NERELIO_DEMO_PASSWORD=${NERELIO_DEMO_PASSWORD:-Coral-Reef-42}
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

echo "Sign in with $NERELIO_DEMO_EMAIL / $NERELIO_DEMO_PASSWORD, choose Suunto / Emulator (or"
echo "Mares / M2 Emulator) and press \"Upload Dives\". The emulated computers need no port: the agent"
echo "asks for one once; press \"Upload Dives\" again. Close the agent with Ctrl+C here."
"$build/src/ui/NerelioAgent"
