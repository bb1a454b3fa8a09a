#!/usr/bin/env bash
# The phone page in Firefox ESR or WebKitGTK as a phone on the ph1 host, against `voxtrel_desktop
# --serve` on the desk host (desk_host.sh): it pairs by the code in the address, streams the
# engine's fake microphone to the Voxtrel Microphone (checked by its tone), sends its fake front
# camera, shows the chosen camera, offers no QR scanner, and closes its tab without disconnecting
# (the desktop must wait for a phone again within 15 s). The browser has a private audio server
# of its own (a null sink): Firefox's audio context runs only with an output. The driver
# (apps/desktop/ui/tests/browser/phone_engine.mjs) runs inside ph1 with the browser, since
# Firefox's WebDriver BiDi socket is on that host's loopback. Screenshots go to
# build/page-screenshots (or $VOXT_PAGE_SHOTS) as browser-phone-ENGINE.png.
#
# Usage: browser_phone_engine_test.sh firefox|webkit VOXTREL_DESKTOP VOXTREL_CAMERA
#        (as root, through tests/lab/with_lab.sh)
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
ENGINE=$1
DESKTOP=$(realpath "$2")
CAMERA=$(realpath "$3")
UI="$ROOT/apps/desktop/ui"
SHOTS=${VOXT_PAGE_SHOTS:-$ROOT/build/page-screenshots}
# shellcheck source=tests/browser_phone/desk_host.sh
source "$HERE/desk_host.sh"
mkdir -p "$SHOTS"
[ -d "$UI/node_modules/puppeteer-core" ] || { echo "the page's npm packages are missing (./x build)"; exit 1; }

desk_host_up "$DESKTOP" "$CAMERA" || exit 1
phone_audio_up || exit 1
PH1_NS=$("$LAB" ns ph1)
# No session bus and no accessibility bus on the phone host: the browsers only warn.
BROWSER_ENV=("${PHONE_AUDIO_ENV[@]}" NO_AT_BRIDGE=1 GTK_A11Y=none)

case $ENGINE in
firefox)
  [ -x /usr/bin/firefox-esr ] || { echo "Debian's firefox-esr is missing"; exit 1; }
  printf '#!/bin/sh\nexec ip netns exec %s env %s /usr/bin/firefox-esr "$@"\n' \
    "$PH1_NS" "${BROWSER_ENV[*]}" >"$WORK/browser"
  # Its fake microphone: a 1 kHz sine at a tenth of full scale.
  cat >"$WORK/audio-check" <<SH
#!/bin/sh
exec python3 "$HERE/tone_check.py" "\$1" 1000 1 "\$(python3 -c "print(0.1 * \$2)")" 1.0
SH
  ;;
webkit)
  # Debian's python3-gi belongs to Debian's python, whatever else PATH offers.
  /usr/bin/python3 -c 'import gi; gi.require_version("WebKit2", "4.1"); gi.require_version("Gtk", "3.0")' \
    || { echo "python3-gi with gir1.2-webkit2-4.1 is missing"; exit 1; }
  command -v xvfb-run >/dev/null || { echo "xvfb-run is missing"; exit 1; }
  printf '#!/bin/sh\nexec ip netns exec %s env %s xvfb-run -a -s "-screen 0 480x900x24 -nolisten tcp" /usr/bin/python3 %s %s %s\n' \
    "$PH1_NS" "${BROWSER_ENV[*]}" "$HERE/webkit_phone.py" "$VOXT_LAB_IP_DESK" "$DESK_CERT" >"$WORK/browser"
  # Its mock microphone: a 150 Hz hum at a tenth of full scale and a 3 kHz tone at a twentieth
  # (present when echo cancellation is off, as the page asks), with a 70 ms burst at half scale
  # each second (1.5 kHz, then 500 Hz), which the medians over 100 ms blocks leave out.
  cat >"$WORK/audio-check" <<SH
#!/bin/sh
exec python3 "$HERE/mixed_tones_check.py" "\$1" 1.0 "150:\$(python3 -c "print(0.1 * \$2)")" \
  "3000:\$(python3 -c "print(0.05 * \$2)")"
SH
  ;;
*)
  echo "unknown engine $ENGINE (firefox or webkit)"
  exit 2
  ;;
esac
chmod +x "$WORK"/{browser,audio-check}

echo "== $ENGINE as a phone"
status=0
(cd "$UI" && "$LAB" exec ph1 env PATH="$PATH" PHONE_BASE="$PHONE_BASE" PHONE_BROWSER="$WORK/browser" \
  DESK_CALL="$WORK/desk-call" RECORD="$WORK/record" AUDIO_CHECK="$WORK/audio-check" \
  CAMERA_INFO="$WORK/camera-info" CATALOG="$UI/src/i18n/catalog/en.ts" WORK_DIR="$WORK" \
  timeout 240 node tests/browser/phone_engine.mjs "$ENGINE" "$SHOTS") || status=1
[ "$status" -eq 0 ] || desk_log_tail
exit "$status"
