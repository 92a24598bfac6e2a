#!/usr/bin/env bash
# Makes the stand-in service's TLS files in OUT_DIR: a private CA (ca.pem, the bundle the agent
# trusts through NERELIO_CA_BUNDLE) and a server certificate for 127.0.0.1 and localhost signed by it
# (server.pem, server.key). Existing files are kept.
set -euo pipefail
out=${1:?usage: make-cert.sh OUT_DIR}
mkdir -p "$out"
cd "$out"
if [ -s ca.pem ] && [ -s server.pem ] && [ -s server.key ]; then exit 0; fi
umask 077
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
  -subj "/CN=Nerelio stand-in CA" -keyout "$tmp/ca.key" -out "$tmp/ca.pem" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -subj "/CN=127.0.0.1" -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$tmp/ext"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
  -days 3650 -extfile "$tmp/ext" -out "$tmp/server.pem" 2>/dev/null
chmod 644 "$tmp/ca.pem" "$tmp/server.pem"
mv "$tmp/ca.pem" "$tmp/server.pem" "$tmp/server.key" .
