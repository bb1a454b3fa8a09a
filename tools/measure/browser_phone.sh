#!/usr/bin/env bash
# What a browser phone costs the desktop: the CPU share of `voxtrel_desktop --serve` (no page
# open) while Debian's Chromium, as a phone on ph1, streams its microphone (a tone) and its fake
# camera at 30 fps over the phone page's WebSocket, beside the same desktop while voxtrel-phone
# streams a tone and its moving test pattern at 30 fps over the TCP ports, in the same run, each
# also against a 10 ms floor loop running beside it over the same window.
# docs/PERFORMANCE.md keeps the figures of its last run.
#
#   browser_phone.sh BUILD_DIR [SECONDS]     (root; SECONDS per phase, default 20)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tools/measure/common.sh
source "$ROOT/tools/measure/common.sh"
measure_setup "browser_phone.sh BUILD_DIR [SECONDS]" "$@"
PHASE_SECONDS=${2:-20}
UI_DIR="$ROOT/apps/desktop/ui"

# sample_lag: 150 readings of the desktop's audio status, 37 ms apart, taken on the desk host (the
# lab's hosts share one clock): how long after the phone stamped a frame (its send time) the
# desktop had received it, and the playback engine's own latency estimate. Prints the smallest
# and the median lag and the median estimate, in ms. Each reading's lag also holds the newest
# frame's age (0 to 10 ms) and the call's own time, hence the smallest.
sample_lag() {
  "$LAB" exec desk python3 -c '
import json, statistics, sys, time, urllib.request
port, token = sys.argv[1:3]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
lags, playback = [], []
for _ in range(150):
    request = urllib.request.Request(
        "http://127.0.0.1:%s/api/invoke/get_audio_status" % port, data=b"{}", method="POST",
        headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    with opener.open(request, timeout=10) as answer:
        status = json.loads(answer.read())
    now_ms = time.time() * 1000
    if status.get("lastTimestampMs"):
        lags.append(now_ms - status["lastTimestampMs"])
    if status.get("estimatedLatencyMs") is not None:
        playback.append(status["estimatedLatencyMs"])
    time.sleep(0.037)
print("%.1f\t%.1f\t%.0f" % (min(lags), statistics.median(lags), statistics.median(playback)))
' "$DESKTOP_HTTP_PORT" "$DESKTOP_TOKEN"
}

# phase NAME PHONE_PID: one line of figures for PHASE_SECONDS, 2 s after the stream settled.
phase() {
  local name=$1 phone=$2 t0 t1 c0 c1 f0 f1 a0 a1 audio0 video0 n0 n1
  sleep 2
  # The frame counts are read between two clock readings of their own: each call takes a while.
  n0=$(now_s)
  audio0=$(desktop_invoke get_audio_status | json_field framesReceived)
  video0=$(desktop_invoke get_video_status | json_field framesReceived)
  t0=$(now_s); c0=$(cpu_ns "$DESKTOP_PID"); f0=$(cpu_ns "$FLOOR_PID")
  a0=$(cpu_ns "$MEASURE_AUDIO_SERVER_PID")
  sleep "$PHASE_SECONDS"
  t1=$(now_s); c1=$(cpu_ns "$DESKTOP_PID"); f1=$(cpu_ns "$FLOOR_PID")
  a1=$(cpu_ns "$MEASURE_AUDIO_SERVER_PID")
  kill -0 "$phone" 2>/dev/null || measure_die "$name: the phone stopped streaming early"
  local frames video
  frames=$(desktop_invoke get_audio_status | json_field framesReceived)
  video=$(desktop_invoke get_video_status | json_field framesReceived)
  n1=$(now_s)
  local lag
  lag=$(sample_lag) || measure_die "$name: the audio status could not be read"
  kill -0 "$phone" 2>/dev/null || measure_die "$name: the phone stopped streaming during the lag readings"
  awk -v n="$name" -v c0="$c0" -v c1="$c1" -v f0="$f0" -v f1="$f1" -v a0="$a0" -v a1="$a1" \
    -v t0="$t0" -v t1="$t1" -v fr="$frames" -v vf="$video" -v fr0="$audio0" -v vf0="$video0" -v n0="$n0" -v n1="$n1" 'BEGIN {
      t = t1 - t0; cpu = 100 * (c1 - c0) / 1e9 / t; floor = 100 * (f1 - f0) / 1e9 / t
      printf "%s\t%.2f\t%.2f\t%.1f\t%.2f\t%.0f\t%.1f\t", n, cpu, floor, cpu / floor, 100 * (a1 - a0) / 1e9 / t, (fr - fr0) / (n1 - n0), (vf - vf0) / (n1 - n0)
    }' >>"$WORK/phases.tsv"
  printf '%s\n' "$lag" >>"$WORK/phases.tsv"
  measure_log "$name measured"
}

if in_measure_lab; then
  WORK=$MEASURE_LAB_WORK
  trap 'stop_phone; stop_desktop; stop_pid FLOOR_PID; stop_pid BROWSER_PID' EXIT
  start_desktop_serve "$WORK/desktop.log" "$WORK/desktop-home"
  info=$(desktop_invoke get_connection_info)
  PAIRING_CODE=$(json_field pairingCode <<<"$info")
  port=$(json_field browserPhonePort <<<"$info")
  [ "$port" != "None" ] || measure_die "the desktop serves no phone page (see $WORK/desktop.log)"
  spki=$(openssl x509 -in "$WORK/desktop-home/data/voxtrel-desktop/browser-phone-cert.pem" \
    -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)
  sox -q -n -r 48000 -c 1 -b 16 "$WORK/tone.wav" synth "$((PHASE_SECONDS + 30))" sine 1000 vol 0.5
  printf '#!/bin/sh\nexec ip netns exec %s /usr/bin/chromium "$@"\n' "$("$LAB" ns ph1)" >"$WORK/chromium"
  chmod +x "$WORK/chromium"
  "$LAB" exec desk "$WAKE_FLOOR" --period-ms 10 &
  FLOOR_PID=$!

  UI_DIR=$UI_DIR PHONE_CHROMIUM="$WORK/chromium" SPKI=$spki TONE_WAV="$WORK/tone.wav" \
    node "$MEASURE_DIR/browser_phone_stream.mjs" \
    "https://$VOXT_LAB_IP_DESK:$port/#code=$PAIRING_CODE" "$((PHASE_SECONDS + 25))" \
    >"$WORK/browser.log" 2>&1 &
  BROWSER_PID=$!
  wait_for_line "$WORK/browser.log" '^streaming' "$BROWSER_PID" 60 \
    || measure_die "the browser phone did not stream (see $WORK/browser.log)"
  phase "browser phone: audio + camera 30 fps (WebSocket)" "$BROWSER_PID"
  wait "$BROWSER_PID" 2>/dev/null || true
  BROWSER_PID=""
  sleep 3

  start_phone "$WORK/phone.log" "$WORK/phone-data" --source tone --tone-hz 1000 \
    --pattern-fps 30 --duration "$((PHASE_SECONDS + 25))" --progress 0
  wait_for_line "$WORK/phone.log" 'video stream open' "$PHONE_PID" 30 \
    || measure_die "voxtrel-phone did not stream (see $WORK/phone.log)"
  phase "voxtrel-phone: audio + pattern 30 fps (TCP)" "$PHONE_PID"
  exit 0
fi

measure_check_programs "$PHONE" "$WAKE_FLOOR" "$DESKTOP_PROGRAM"
WORK=$(mktemp -d /tmp/voxt-browser-phone.XXXXXX)
measure_quiet_audio_server
measure_in_lab "$MEASURE_DIR/browser_phone.sh" "$WORK"
echo
echo "Desktop CPU while a phone streams, ${PHASE_SECONDS}s per phase; $(nproc) cores, $(uptime | sed 's/.*load average/load average/') (logs: $WORK)"
printf '| %-48s | %8s | %12s | %8s | %12s | %18s | %24s | %16s |\n' "Phone" "desktop" "floor beside" "x floor" "audio server" "frames/s audio, video" "sent -> received min, med" "playback (med)"
printf '|%s|%s|%s|%s|%s|%s|%s|%s|\n' "--------------------------------------------------" "----------" "--------------" "----------" "--------------" "--------------------" "--------------------------" "------------------"
awk -F '\t' '{ printf "| %-48s | %6s %% | %10s %% | %8s | %10s %% | %18s | %24s | %16s |\n", $1, $2, $3, $4, $5, $6 ", " $7, $8 " ms, " $9 " ms", $10 " ms" }' "$WORK/phases.tsv"
