#!/usr/bin/env bash
# A phone's browser as the microphone and camera, end to end in the lab: `voxtrel_desktop
# --serve` on the desk host with its own private audio server (the one-click microphone is
# installed into it), Debian's Chromium on ph1 as a phone (390 × 844, touch, fake camera, a 1 kHz
# tone as the microphone) opening the phone page by the address the desktop page shows, and a
# second Chromium on the desk host showing the desktop page (desk_host.sh starts the desk host).
# Beside pairing, streaming and the camera: the chosen camera shown, no QR scanner offered, and a
# closed tab that leaves the desktop waiting within 15 s (as the other engines' tests check them,
# browser_phone_engine_test.sh). Also the refusals a stranger meets at the phone page's port
# (ws_refusals.py). Screenshots go to build/page-screenshots (or
# $VOXT_PAGE_SHOTS); the phone page's to $VOXT_DOC_SHOTS when set (docs/screenshots, to refresh
# the pictures of docs/BROWSER_PHONE.md).
#
# Usage: browser_phone_test.sh VOXTREL_DESKTOP VOXTREL_CAMERA  (as root, through tests/lab/with_lab.sh)
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
DESKTOP=$(realpath "$1")
CAMERA=$(realpath "$2")
UI="$ROOT/apps/desktop/ui"
SHOTS=${VOXT_PAGE_SHOTS:-$ROOT/build/page-screenshots}
DOC_SHOTS=${VOXT_DOC_SHOTS:-$SHOTS}
# shellcheck source=tests/browser_phone/desk_host.sh
source "$HERE/desk_host.sh"
mkdir -p "$SHOTS" "$DOC_SHOTS"
[ -x /usr/bin/chromium ] || { echo "Debian's chromium is missing"; exit 1; }
[ -d "$UI/node_modules/playwright-core" ] || { echo "the page's npm packages are missing (./x build)"; exit 1; }

desk_host_up "$DESKTOP" "$CAMERA" || exit 1
cat >"$WORK/tone-check" <<SH
#!/bin/sh
exec python3 "$HERE/tone_check.py" "\$1" 1000 1 "\$2" 1.0
SH
chmod +x "$WORK/tone-check"
status=0

echo "== a stranger at the phone page's port"
"$LAB" exec ph1 python3 "$HERE/ws_refusals.py" "$VOXT_LAB_IP_DESK" "$PHONE_PORT" "$DESK_SHA" || status=1

sox -q -n -r 48000 -c 1 -b 16 "$WORK/tone.wav" synth 120 sine 1000 vol 0.5
wrapper() { # wrapper HOST: an executable that starts Chromium inside HOST's namespace; the
  # browser's process id goes to $WORK/chromium-HOST.pid (the test kills the phone's by it)
  local w="$WORK/chromium-$1"
  printf '#!/bin/sh\necho $$ >%s.pid\nexec ip netns exec %s /usr/bin/chromium "$@"\n' "$w" "$("$LAB" ns "$1")" >"$w"
  chmod +x "$w"
  echo "$w"
}
echo "== a phone's browser"
(cd "$UI" && DESK_URL=$DESK_URL DESK_IP=$VOXT_LAB_IP_DESK DESK_CHROMIUM=$(wrapper desk) PHONE_CHROMIUM=$(wrapper ph1) SPKI=$DESK_SPKI \
  CATALOG="$UI/src/i18n/catalog/en.ts" TONE_WAV="$WORK/tone.wav" DESK_CALL="$WORK/desk-call" RECORD="$WORK/record" \
  TONE_CHECK="$WORK/tone-check" CAMERA_INFO="$WORK/camera-info" SHOTS="$DOC_SHOTS" \
  timeout 300 node tests/browser/browser_phone.mjs "$SHOTS") || status=1
[ "$status" -eq 0 ] || desk_log_tail
exit "$status"
