#!/usr/bin/env bash
# Installs the build into a temporary root, checks what lands where, then builds the .deb and checks
# its contents and that its dependencies are Debian packages.
set -euo pipefail
# Here-strings, not pipes, into grep -q: grep leaving early would make the writer fail under pipefail.
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$work/root cmake --install "$build" --prefix /usr >/dev/null
installed=(usr/bin/NerelioAgent usr/bin/nerelio usr/share/applications/nerelio-agent.desktop
           usr/share/icons/hicolor/48x48/apps/nerelio-agent.png usr/share/icons/hicolor/128x128/apps/nerelio-agent.png
           usr/share/doc/nerelio-agent/README.md usr/share/doc/nerelio-agent/copyright
           usr/share/man/man1/nerelio.1.gz usr/lib/udev/rules.d/60-nerelio-dive-computers.rules
           usr/libexec/nerelio-agent/nerelio-web-signin)
for f in "${installed[@]}"; do
  [ -e "$work/root/$f" ] || fail "$f is not installed"
done
# Documents go under the package's name only.
[ "$(ls "$work/root/usr/share/doc")" = nerelio-agent ] || fail "documents under $(ls "$work/root/usr/share/doc")"
grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  "$work/root/usr/share/doc/nerelio-agent/copyright" || fail "copyright file format"
# The manual page renders without a warning and documents every command of the tool.
man_text=$(zcat "$work/root/usr/share/man/man1/nerelio.1.gz" | groff -man -Tutf8 -ww -z 2>&1) ||
  fail "manual page: $man_text"
[ -z "$man_text" ] || fail "manual page warnings: $man_text"
man_page=$(zcat "$work/root/usr/share/man/man1/nerelio.1.gz" | groff -man -Tutf8 -P-cbou 2>/dev/null)
for command in models ports detect download login logout upload simulate; do
  grep -q "^ *$command\b" <<<"$man_page" || fail "the manual page lacks $command"
  "$work/root/usr/bin/nerelio" help "$command" >/dev/null || fail "nerelio help $command"
done
grep -q "^StartupWMClass=NerelioAgent$" "$work/root/usr/share/applications/nerelio-agent.desktop" ||
  fail "the desktop entry lacks StartupWMClass"
[ -x "$work/root/usr/bin/NerelioAgent" ] || fail "the agent is not executable"
# The agent finds the sign-in helper in libexec beside its bin folder; only the helper maps the
# web engine.
[ -x "$work/root/usr/bin/../libexec/nerelio-agent/nerelio-web-signin" ] || fail "the sign-in helper is not executable"
if ldd "$work/root/usr/bin/NerelioAgent" | grep -E "webkit2gtk|wx_gtk3u_webview"; then
  fail "the agent links the web engine"
fi
helper_libs=$(ldd "$work/root/usr/libexec/nerelio-agent/nerelio-web-signin")
grep -q webkit2gtk <<<"$helper_libs" || fail "the helper lacks the web engine"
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
grep -q "Package: nerelio-agent" <<<"$info" || fail "package name"
depends=$(echo "$info" | sed -n 's/^ Depends: //p')
echo "Depends: $depends"
for lib in libwxgtk3.2 libwxgtk-webview3.2 libcurl4 libsecret-1 libboost-thread; do
  grep -qF "$lib" <<<"$depends" || fail "dependency on $lib missing"
done
dpkg-deb -c "$deb" > "$work/contents"
for f in "${installed[@]}"; do
  grep -q " \./$f\$" "$work/contents" || fail "$f missing from the package"
done
# One version: the package's is the one nerelio --version shows (and the about box, from the same
# header; its window test pins the number).
version=$(echo "$info" | sed -n 's/^ Version: //p')
tool_version=$("$work/root/usr/bin/nerelio" --version)
[ "nerelio $version" = "$tool_version" ] || fail "package $version, tool says '$tool_version'"
# The packaged programs are stripped: no symbol table, no debug sections.
dpkg-deb -x "$deb" "$work/deb"
for program in bin/NerelioAgent bin/nerelio libexec/nerelio-agent/nerelio-web-signin; do
  sections=$(readelf -S --wide "$work/deb/usr/$program")
  if grep -qE "\.symtab|\.debug_" <<<"$sections"; then fail "$program is not stripped"; fi
done
echo "package size: $(du -k "$deb" | cut -f1) KB"
echo "install and package: ok"
