# shellcheck shell=bash disable=SC2034 # the variables set here are the sourcing test's
# The desk host of the browser phone tests, sourced by each engine's test: `voxtrel_desktop
# --serve` on the desk host with a private audio server of its own (the one-click microphone is
# installed into it), the programs the Node drivers call to reach it, and a private audio server
# for the phone host's browser. Needs VOXT_LAB_SCRIPT (tests/lab/with_lab.sh). Sourcing it makes
# WORK (the test's directory, mode 755, for the programs and the browsers' files) and PIDS (the
# processes to stop), and stops them and removes WORK when the test exits.
#
#   desk_host_up DESKTOP CAMERA   sets DESK_URL (the desktop page's URL with #token=…),
#                                 PHONE_BASE (the phone page's address as the desktop page shows
#                                 it) and PHONE_PORT (its port), DESK_SHA (the certificate's DER
#                                 SHA-256), DESK_CERT (its PEM file), DESK_SPKI (its public key's
#                                 base64 SHA-256), and writes into $WORK:
#                                   desk-call COMMAND [JSON]  the desktop's answer to a command
#                                   record SECONDS FILE       the Voxtrel Microphone, raw s16le
#                                   camera-info               `voxtrel-camera info` of the desk
#   phone_audio_up                a private audio server for the phone's browser (one null sink
#                                 as its speaker); sets PHONE_AUDIO_ENV (environment assignments)
#   desk_log_tail                 the desktop's last log lines, for a failed run
# shellcheck source=tests/pulse/pulse_server.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../pulse" && pwd)/pulse_server.sh"
LAB=${VOXT_LAB_SCRIPT:?run through tests/lab/with_lab.sh}
WORK=$(mktemp -d)
chmod 755 "$WORK"
PIDS=()
# shellcheck disable=SC2317 # called through the EXIT trap
desk_host_cleanup() {
  [ ${#PIDS[@]} -gt 0 ] && kill "${PIDS[@]}" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap desk_host_cleanup EXIT

# audio_home DIR: a private server's directories, module list and client settings; prints the
# client's environment (the server must then be started with pulse_run_server DIR).
audio_home() {
  local dir=$1
  mkdir -p "$dir"/{home,data,config,runtime,state}
  chmod 700 "$dir/runtime"
  cat >"$dir/server.pa" <<PA
.fail
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=speakers rate=48000 channels=2
set-default-sink speakers
PA
  printf 'autospawn = no\n' >"$dir/client.conf"
  echo "HOME=$dir/home XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config" \
    "XDG_RUNTIME_DIR=$dir/runtime PULSE_SERVER=unix:$dir/native PULSE_CLIENTCONFIG=$dir/client.conf" \
    "DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/no-dbus"
}

# audio_wait ENV...: waits up to 5 s for the server those assignments name.
audio_wait() {
  for _ in $(seq 1 50); do
    env "$@" pactl info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "a private audio server did not come up"
  return 1
}

desk_host_up() {
  local desktop=$1 camera=$2 desk_ns api token info
  desk_ns=$("$LAB" ns desk)
  DESK_HOME="$WORK/desk"
  read -r -a DESK_ENV <<<"$(audio_home "$DESK_HOME")"
  pulse_run_server "$DESK_HOME"
  PIDS+=("$PULSE_RUN_PID")
  audio_wait "${DESK_ENV[@]}" || return 1

  "$LAB" exec desk env "${DESK_ENV[@]}" "$desktop" --serve >"$WORK/desk.log" 2>&1 &
  PIDS+=($!)
  DESK_URL=""
  for _ in $(seq 1 100); do
    DESK_URL=$(grep -m1 -oE 'http://127\.0\.0\.1:[0-9]+/#token=[A-Za-z0-9_-]+' "$WORK/desk.log")
    [ -n "$DESK_URL" ] && break
    sleep 0.1
  done
  [ -n "$DESK_URL" ] || { echo "the desktop did not start:"; cat "$WORK/desk.log"; return 1; }
  api=${DESK_URL%%/#*}
  token=${DESK_URL##*token=}

  cat >"$WORK/desk-call" <<SH
#!/bin/sh
exec ip netns exec $desk_ns curl -sf -X POST -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' -d "\${2:-{\}}" "$api/api/invoke/\$1"
SH
  cat >"$WORK/record" <<SH
#!/bin/sh
env ${DESK_ENV[*]} timeout "\$1" parec -d voxtrel_microphone --raw --format=s16le --rate=48000 \
  --channels=1 --latency-msec=20 >"\$2"
exit 0
SH
  cat >"$WORK/camera-info" <<SH
#!/bin/sh
exec env ${DESK_ENV[*]} "$camera" info
SH
  chmod +x "$WORK"/{desk-call,record,camera-info}

  echo "one-click microphone: $("$WORK/desk-call" install_virtual_driver | json_field status)"
  "$WORK/desk-call" refresh_virtual_driver_binding >/dev/null
  info=$("$WORK/desk-call" get_connection_info)
  # The address the desktop page writes under its QR code.
  PHONE_PORT=$(json_field browserPhonePort <<<"$info")
  PHONE_BASE="https://$(json_field ipv4 <<<"$info"):$PHONE_PORT/"
  DESK_SHA=$(json_field certificateSha256 <<<"$info")
  DESK_CERT="$DESK_HOME/data/voxtrel-desktop/browser-phone-cert.pem"
  DESK_SPKI=$(openssl x509 -in "$DESK_CERT" -pubkey -noout | openssl pkey -pubin -outform der \
    | openssl dgst -sha256 -binary | base64)
  echo "phone page: $PHONE_BASE (certificate $DESK_SHA)"
}

phone_audio_up() {
  local dir="$WORK/phone-audio"
  read -r -a PHONE_AUDIO_ENV <<<"$(audio_home "$dir")"
  pulse_run_server "$dir"
  PIDS+=("$PULSE_RUN_PID")
  audio_wait "${PHONE_AUDIO_ENV[@]}"
}

json_field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

desk_log_tail() {
  echo "--- desktop log (last 40 lines)"
  tail -n 40 "$WORK/desk.log"
}
