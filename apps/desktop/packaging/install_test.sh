#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and checks each installed file.
set -euo pipefail
BUILD=$1
PREFIX=$(mktemp -d)
trap 'rm -rf "$PREFIX"' EXIT
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
status=0
for file in bin/voxtrel_desktop bin/tarvik bin/voxtrel-phone \
    share/applications/voxtrel.desktop share/icons/hicolor/scalable/apps/voxtrel.svg; do
  [ -e "$PREFIX/$file" ] || { echo "missing after install: $file"; status=1; }
done
for program in bin/voxtrel_desktop bin/tarvik bin/voxtrel-phone; do
  [ -x "$PREFIX/$program" ] || { echo "not executable: $program"; status=1; }
done
if grep -q 'add_executable(voxtrel-camera' -r "$(dirname "$0")/../native/src" 2>/dev/null; then
  [ -x "$PREFIX/bin/voxtrel-camera" ] || { echo "missing after install: bin/voxtrel-camera"; status=1; }
fi
grep -qx 'Exec=voxtrel_desktop' "$PREFIX/share/applications/voxtrel.desktop" || status=1
grep -qx 'Icon=voxtrel' "$PREFIX/share/applications/voxtrel.desktop" || status=1
[ "$status" -eq 0 ] && echo "installed: $(cd "$PREFIX" && find . -type f | sort | tr '\n' ' ')"
exit "$status"
