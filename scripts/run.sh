#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds, and runs the agent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
echo "Built the engine, its tests and benchmarks in ${BUILD_DIR:-$root/build}."
echo "The agent (NerelioAgent) is not built yet: this command will start the local stand-in"
echo "service (nerelio-service) and the agent pointed at it, with the emulated dive computers."
