#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages; skips what is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  libwxgtk3.2-dev libwxgtk-webview3.2-dev
  libboost-thread-dev libboost-date-time-dev libboost-program-options-dev
  rapidjson-dev libcurl4-openssl-dev libconfig++-dev libsecret-1-dev
  libcpp-httplib-dev libssl-dev libsqlite3-dev libpugixml-dev openssl curl
  libgtest-dev libgmock-dev libbenchmark-dev
  # The package test renders the manual page.
  groff-base
  xvfb xauth gnome-keyring dbus-x11 trayer xdotool imagemagick chromium
  # The window tests' window manager (title bars, focus, stacking) and xprop, which asks it.
  openbox x11-utils
  # Registers chromium for https as on any desktop: the window tests must hold there too.
  desktop-file-utils
  # The tray tests' StatusNotifierWatcher, and the Wayland session's compositor.
  python3-dbus python3-gi weston
  # The Bluetooth LE tests' fake bluetoothd on a private system bus.
  python3-dbusmock dbus-daemon
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
