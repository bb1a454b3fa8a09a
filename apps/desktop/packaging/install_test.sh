#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and checks each installed file.
# Usage: install_test.sh BUILD_DIR PROGRAM...
set -euo pipefail
BUILD=$1
shift
PREFIX=$(mktemp -d)
trap 'rm -rf "$PREFIX"' EXIT
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
status=0
for program in "$@"; do
  [ -f "$PREFIX/bin/$program" ] && [ -x "$PREFIX/bin/$program" ] \
    || { echo "missing or not executable after install: bin/$program"; status=1; }
done
for file in share/applications/voxtrel.desktop share/icons/hicolor/scalable/apps/voxtrel.svg; do
  [ -e "$PREFIX/$file" ] || { echo "missing after install: $file"; status=1; }
done
for line in 'Exec=voxtrel_desktop' 'Icon=voxtrel'; do
  grep -qx "$line" "$PREFIX/share/applications/voxtrel.desktop" 2>/dev/null \
    || { echo "the desktop entry lacks $line"; status=1; }
done
[ "$status" -eq 0 ] && echo "installed: $(cd "$PREFIX" && find . -type f | sort | tr '\n' ' ')"
exit "$status"
