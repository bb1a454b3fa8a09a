#!/usr/bin/env bash
# A phone's browser as the microphone and camera, end to end in the lab: `voxtrel_desktop
# --serve` on the desk host with its own private audio server (the one-click microphone is
# installed into it), Debian's Chromium on ph1 as a phone (390 × 844, touch, fake camera, a 1 kHz
# tone as the microphone) opening the phone page by the address the desktop page shows, and a
# second Chromium on the desk host showing the desktop page. Also the refusals a stranger meets
# at the phone page's port (ws_refusals.py). Screenshots go to build/page-screenshots (or
# $VOXT_PAGE_SHOTS); the phone page's to $VOXT_DOC_SHOTS when set (docs/screenshots, to refresh
# the pictures of docs/BROWSER_PHONE.md).
#
# Usage: browser_phone_test.sh VOXTREL_DESKTOP VOXTREL_CAMERA  (as root, through tests/lab/with_lab.sh)
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
DESKTOP=$(realpath "$1")
CAMERA=$(realpath "$2")
LAB=${VOXT_LAB_SCRIPT:?run through tests/lab/with_lab.sh}
UI="$ROOT/apps/desktop/ui"
# shellcheck source=tests/pulse/pulse_server.sh
source "$ROOT/tests/pulse/pulse_server.sh"
SHOTS=${VOXT_PAGE_SHOTS:-$ROOT/build/page-screenshots}
DOC_SHOTS=${VOXT_DOC_SHOTS:-$SHOTS}
WORK=$(mktemp -d)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  [ ${#PIDS[@]} -gt 0 ] && kill "${PIDS[@]}" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$SHOTS" "$DOC_SHOTS"
[ -x /usr/bin/chromium ] || { echo "Debian's chromium is missing"; exit 1; }
[ -d "$UI/node_modules/playwright-core" ] || { echo "the page's npm packages are missing (./x build)"; exit 1; }
DESK_NS=$("$LAB" ns desk)

# The desk host's own audio server, empty but for a speaker: the one-click install makes the
# Voxtrel Microphone in it.
DESK_HOME="$WORK/desk"
mkdir -p "$DESK_HOME"/{home,data,config,runtime,state}
chmod 700 "$DESK_HOME/runtime"
cat >"$DESK_HOME/server.pa" <<PA
.fail
load-module module-native-protocol-unix socket=$DESK_HOME/native auth-anonymous=1
load-module module-null-sink sink_name=speakers rate=48000 channels=2
set-default-sink speakers
PA
pulse_run_server "$DESK_HOME"
PIDS+=("$PULSE_RUN_PID")
printf 'autospawn = no\n' >"$DESK_HOME/client.conf"
DESK_ENV=(HOME="$DESK_HOME/home" XDG_DATA_HOME="$DESK_HOME/data" XDG_CONFIG_HOME="$DESK_HOME/config"
  XDG_RUNTIME_DIR="$DESK_HOME/runtime" PULSE_SERVER="unix:$DESK_HOME/native"
  PULSE_CLIENTCONFIG="$DESK_HOME/client.conf" DBUS_SESSION_BUS_ADDRESS="unix:path=$DESK_HOME/no-dbus")
for _ in $(seq 1 50); do
  env "${DESK_ENV[@]}" pactl info >/dev/null 2>&1 && break
  sleep 0.1
done

"$LAB" exec desk env "${DESK_ENV[@]}" "$DESKTOP" --serve >"$WORK/desk.log" 2>&1 &
PIDS+=($!)
URL=""
for _ in $(seq 1 100); do
  URL=$(grep -m1 -oE 'http://127\.0\.0\.1:[0-9]+/#token=[A-Za-z0-9_-]+' "$WORK/desk.log")
  [ -n "$URL" ] && break
  sleep 0.1
done
[ -n "$URL" ] || { echo "the desktop did not start:"; cat "$WORK/desk.log"; exit 1; }
API=${URL%%/#*}
TOKEN=${URL##*token=}

# Programs the Node driver calls: the desktop's commands, the microphone's recorder, the tone
# check and the frame file's header, each inside the desk host.
cat >"$WORK/desk-call" <<SH
#!/bin/sh
exec ip netns exec $DESK_NS curl -sf -X POST -H "Authorization: Bearer $TOKEN" \
  -H 'Content-Type: application/json' -d "\${2:-{\}}" "$API/api/invoke/\$1"
SH
cat >"$WORK/record" <<SH
#!/bin/sh
env ${DESK_ENV[*]} timeout "\$1" parec -d voxtrel_microphone --raw --format=s16le --rate=48000 \
  --channels=1 --latency-msec=20 >"\$2"
exit 0
SH
cat >"$WORK/tone-check" <<SH
#!/bin/sh
exec python3 "$HERE/tone_check.py" "\$1" 1000 1 "\$2" 1.0
SH
cat >"$WORK/camera-info" <<SH
#!/bin/sh
exec env ${DESK_ENV[*]} "$CAMERA" info
SH
chmod +x "$WORK"/{desk-call,record,tone-check,camera-info}

status=0
installed=$("$WORK/desk-call" install_virtual_driver | python3 -c 'import json,sys; print(json.load(sys.stdin)["status"])')
echo "one-click microphone: $installed"
"$WORK/desk-call" refresh_virtual_driver_binding >/dev/null

INFO=$("$WORK/desk-call" get_connection_info)
PORT=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["browserPhonePort"])' "$INFO")
SHA=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["certificateSha256"])' "$INFO")
CERT="$DESK_HOME/data/voxtrel-desktop/browser-phone-cert.pem"
SPKI=$(openssl x509 -in "$CERT" -pubkey -noout | openssl pkey -pubin -outform der \
  | openssl dgst -sha256 -binary | base64)
echo "phone page: https://$VOXT_LAB_IP_DESK:$PORT/ (certificate $SHA)"

echo "== a stranger at the phone page's port"
"$LAB" exec ph1 python3 "$HERE/ws_refusals.py" "$VOXT_LAB_IP_DESK" "$PORT" "$SHA" || status=1

sox -q -n -r 48000 -c 1 -b 16 "$WORK/tone.wav" synth 120 sine 1000 vol 0.5
wrapper() { # wrapper HOST: an executable that starts Chromium inside HOST's namespace
  local w="$WORK/chromium-$1"
  printf '#!/bin/sh\nexec ip netns exec %s /usr/bin/chromium "$@"\n' "$("$LAB" ns "$1")" >"$w"
  chmod +x "$w"
  echo "$w"
}
echo "== a phone's browser"
(cd "$UI" && DESK_URL=$URL DESK_IP=$VOXT_LAB_IP_DESK DESK_CHROMIUM=$(wrapper desk) PHONE_CHROMIUM=$(wrapper ph1) SPKI=$SPKI \
  TONE_WAV="$WORK/tone.wav" DESK_CALL="$WORK/desk-call" RECORD="$WORK/record" \
  TONE_CHECK="$WORK/tone-check" CAMERA_INFO="$WORK/camera-info" SHOTS="$DOC_SHOTS" \
  node tests/browser/browser_phone.mjs "$SHOTS") || status=1
[ "$status" -eq 0 ] || { echo "--- desktop log (last 40 lines)"; tail -n 40 "$WORK/desk.log"; }
exit "$status"
