#!/usr/bin/env bash
# Makes the desktop icons from the application artwork. The PNGs are committed; run this only to change them.
set -euo pipefail
cd "$(dirname "$0")"
for s in 16 32 48 64 128; do
  mkdir -p icons/${s}x${s}
  /usr/bin/convert ../src/ui/images/icon_about.png -filter Lanczos -resize ${s}x${s} -strip icons/${s}x${s}/nerelio-agent.png
done
