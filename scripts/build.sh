#!/usr/bin/env bash
# Configures and builds the project into build/ (or $BUILD_DIR); arguments go to the configure step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
# A cache outside the tree, so fresh clones on this machine rebuild quickly.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nerelio-ccache}
# Paths relative to the tree, so a clone in another folder hits the same cache entries.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
# The window targets use a precompiled header; ccache caches those compiles only with this.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
# NERELIO_BUILD_TARGETS: build only these targets (blank-separated) instead of everything.
# shellcheck disable=SC2086
cmake --build "$build" ${NERELIO_BUILD_TARGETS:+--target $NERELIO_BUILD_TARGETS}
