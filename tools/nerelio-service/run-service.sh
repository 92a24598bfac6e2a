#!/usr/bin/env bash
# Starts the local stand-in service in the foreground with a demo account, and prints the
# settings that point the agent at it.
#   run-service.sh [BUILD_DIR] [PORT]
# The demo account comes from NERELIO_DEMO_EMAIL and NERELIO_DEMO_PASSWORD (defaults in
# demo-account.sh, the ones scripts/run.sh prints); the data lives in NERELIO_SERVICE_DATA (default ~/.local/share/nerelio-service).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
port=${2:-8443}
data=${NERELIO_SERVICE_DATA:-$HOME/.local/share/nerelio-service}
source "$here/demo-account.sh"
mkdir -p "$data"
chmod 700 "$data"
bash "$here/make-cert.sh" "$data/tls"
base="https://127.0.0.1:$port/"
cat <<INFO
Demo account: $NERELIO_DEMO_EMAIL / $NERELIO_DEMO_PASSWORD
Point the agent at this service with:
  export NERELIO_CA_BUNDLE=$data/tls/ca.pem
  export NERELIO_API_BASE=${base}api/
  export NERELIO_SERVICE_WEB=$base NERELIO_SERVICE_HOME=$base
  export NERELIO_SUPPORT_TICKET_URL=${base}desk/api/v1/tickets.json
  export NERELIO_FACEBOOK_WEB=${base}facebook/ NERELIO_FACEBOOK_GRAPH=${base}graph/
INFO
exec "$build/tools/nerelio-service/nerelio-service" --cert "$data/tls/server.pem" --key "$data/tls/server.key" \
  --db "$data/service.db" --port "$port"
