#!/usr/bin/env bash
# The page in Debian's Chromium against real back ends in the lab: `voxtrel_desktop --serve` on
# the desk host, `voxtrel_desktop --serve --phone` on ph1 with a private audio server whose
# microphone plays a tone. Two runs: connecting from the discovered list, and (with discovery's
# UDP dropped at the phone by nftables) pairing by the code that the desktop page shows.
# The desktop has an audio server of its own, which the "code" run stops before a one-click
# microphone install so that the install fails (read in German, shot in German and Russian).
# The "list" run also reads the desktop page's text in Japanese and German (nothing may be left
# in English: apps/desktop/ui/tests/browser/language_text.mjs).
# Screenshots land in build/page-screenshots (or $VOXT_PAGE_SHOTS); the failure banner's also in
# $VOXT_DOC_SHOTS when set (docs/screenshots).
#
# Usage: page_browser_test.sh VOXTREL_DESKTOP   (as root, started through tests/lab/with_lab.sh)
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
DESKTOP=$1
LAB=${VOXT_LAB_SCRIPT:?run through tests/lab/with_lab.sh}
UI="$ROOT/apps/desktop/ui"
# shellcheck source=tests/pulse/pulse_server.sh
source "$ROOT/tests/pulse/pulse_server.sh"
SHOTS=${VOXT_PAGE_SHOTS:-$ROOT/build/page-screenshots}
DOC_SHOTS=${VOXT_DOC_SHOTS:-}
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  [ ${#PIDS[@]} -gt 0 ] && kill "${PIDS[@]}" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$SHOTS" ${DOC_SHOTS:+"$DOC_SHOTS"}
[ -x /usr/bin/chromium ] || { echo "Debian's chromium is missing"; exit 1; }
[ -d "$UI/node_modules/playwright-core" ] || { echo "the page's npm packages are missing (./x build)"; exit 1; }

# The phone's own audio server: its default source is the monitor of a sink that a tone with a
# 3 Hz tremolo plays into, so that the level the desktop shows moves.
start_phone_audio() {
  local dir="$WORK/pulse"
  mkdir -p "$dir/runtime" "$dir/home" "$dir/state"
  chmod 700 "$dir" "$dir/runtime"
  cat >"$dir/server.pa" <<PA
.fail
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=phone_mic rate=48000 channels=1
set-default-sink phone_mic
set-default-source phone_mic.monitor
PA
  pulse_run_server "$dir"
  PIDS+=("$PULSE_RUN_PID")
  printf 'autospawn = no\n' >"$dir/client.conf"
  PHONE_PULSE=(PULSE_SERVER="unix:$dir/native" PULSE_CLIENTCONFIG="$dir/client.conf")
  local i
  for i in $(seq 1 50); do
    env "${PHONE_PULSE[@]}" pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  (sox -q -n -t raw -r 48000 -e signed -b 16 -c 1 - synth 600 sine 440 tremolo 3 90 vol 0.5 \
    | env "${PHONE_PULSE[@]}" pacat --raw --rate=48000 --channels=1 --format=s16le -d phone_mic) &
  PIDS+=($!)
}

# The desktop's audio server: one output, no virtual microphone. Each run starts its own, as the
# "code" run stops it; sets DESK_PULSE and DESK_PULSE_PID.
start_desk_audio() {
  local dir="$WORK/desk-pulse-$1"
  mkdir -p "$dir"
  chmod 700 "$dir"
  cat >"$dir/server.pa" <<PA
.fail
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=speakers rate=48000 channels=2
set-default-sink speakers
PA
  pulse_run_server "$dir"
  PIDS+=("$PULSE_RUN_PID")
  DESK_PULSE_PID=$PULSE_RUN_PID
  printf 'autospawn = no\n' >"$dir/client.conf"
  DESK_PULSE=(PULSE_SERVER="unix:$dir/native" PULSE_CLIENTCONFIG="$dir/client.conf")
  local i
  for i in $(seq 1 50); do
    env "${DESK_PULSE[@]}" pactl info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "the desktop's audio server did not start:"
  cat "$dir/server.log"
  return 1
}

# serve HOST NAME ARGS...: the program in browser mode on a lab host; sets URL to its line.
serve() {
  local host=$1 name=$2 i line
  shift 2
  "$LAB" exec "$host" env XDG_DATA_HOME="$WORK/data-$name" "$@" >"$WORK/$name.log" 2>&1 &
  PIDS+=($!)
  for i in $(seq 1 100); do
    line=$(grep -m1 -oE 'http://127\.0\.0\.1:[0-9]+/#token=[A-Za-z0-9_-]+' "$WORK/$name.log")
    [ -n "$line" ] && { URL=$line; return 0; }
    sleep 0.1
  done
  echo "$name did not start:"
  cat "$WORK/$name.log"
  return 1
}

wrapper() { # wrapper HOST: an executable that starts Chromium inside HOST's namespace
  local w="$WORK/chromium-$1"
  printf '#!/bin/sh\nexec ip netns exec %s /usr/bin/chromium "$@"\n' "$("$LAB" ns "$1")" >"$w"
  chmod +x "$w"
  echo "$w"
}

run_case() { # run_case CASE
  echo "== $1"
  start_desk_audio "$1" || return 1
  serve desk "desk-$1" env "${DESK_PULSE[@]}" "$DESKTOP" --serve || return 1
  local desk_url=$URL
  serve ph1 "phone-$1" env "${PHONE_PULSE[@]}" "$DESKTOP" --serve --phone || return 1
  local phone_url=$URL
  (cd "$UI" && DESK_URL=$desk_url PHONE_URL=$phone_url DESK_CHROMIUM=$(wrapper desk) \
    PHONE_CHROMIUM=$(wrapper ph1) DESK_PULSE_PID=$DESK_PULSE_PID DOC_SHOTS=$DOC_SHOTS \
    node tests/browser/page_browser.mjs "$1" "$SHOTS")
}

status=0
start_phone_audio
if [ "${VOXT_PAGE_CASES:-list code}" != code ]; then
  run_case list >"$WORK/list.out" 2>&1 || status=1
  cat "$WORK/list.out"
  kill "${PIDS[@]:2}" 2>/dev/null # the first run's desktop audio and back ends; the phone's audio stays
  wait "${PIDS[@]:2}" 2>/dev/null
  PIDS=("${PIDS[@]:0:2}")
fi
"$LAB" drop-udp ph1 38217 in
"$LAB" drop-udp ph1 38217 out
run_case code >"$WORK/code.out" 2>&1 || status=1
cat "$WORK/code.out"

# One closing tally for both runs.
p=$(grep -hoE '^[0-9]+ passed' "$WORK"/*.out | awk '{s+=$1} END {print s+0}')
f=$(grep -hoE ', [0-9]+ failed' "$WORK"/*.out | grep -oE '[0-9]+' | awk '{s+=$1} END {print s+0}')
echo "page browser tests: $p passed, $f failed; screenshots in $SHOTS"
exit "$status"
