#!/usr/bin/env bash
# Installs the build into a temporary root, checks what lands where, then builds the .deb and checks
# its contents and that its dependencies are Debian packages.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$work/root cmake --install "$build" --prefix /usr >/dev/null
for f in usr/bin/NerelioAgent usr/bin/nerelio usr/share/applications/nerelio-agent.desktop \
         usr/share/icons/hicolor/48x48/apps/nerelio-agent.png usr/share/icons/hicolor/128x128/apps/nerelio-agent.png; do
  [ -e "$work/root/$f" ] || fail "$f is not installed"
done
[ -x "$work/root/usr/bin/NerelioAgent" ] || fail "the agent is not executable"
# The test-only service is not part of the installation.
[ ! -e "$work/root/usr/bin/nerelio-service" ] || fail "nerelio-service is installed"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$work/root/usr/share/applications/nerelio-agent.desktop"
fi
"$work/root/usr/bin/nerelio" models > "$work/models"
grep -q "SUUNTO EMU" "$work/models" || fail "the installed tool does not list the models"

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/*.deb)
info=$(dpkg-deb -I "$deb")
echo "$info" | grep -q "Package: nerelio-agent" || fail "package name"
depends=$(echo "$info" | sed -n 's/^ Depends: //p')
echo "Depends: $depends"
for lib in libwxgtk3.2 libwxgtk-webview3.2 libcurl4 "libconfig++" libsecret-1 libboost-thread; do
  echo "$depends" | grep -qF "$lib" || fail "dependency on $lib missing"
done
dpkg-deb -c "$deb" > "$work/contents"
grep -q "./usr/bin/NerelioAgent" "$work/contents" || fail "agent missing from the package"
echo "install and package: ok"
