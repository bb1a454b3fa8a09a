#!/usr/bin/env bash
# Soak: one audio stream through the lab for a long time, then its books.
# docs/PERFORMANCE.md keeps the figures of its last run.
#
#   soak.sh BUILD_DIR [SECONDS]     (root; default 600)
#
# voxtrel-phone on lab host ph1 pairs by code with the desktop back end on desk
# (voxt-latency-desktop: its start-up, audio sync thread and the virtual microphone it binds by
# itself, polled once a second as the page does) and streams a tone, which the back end's engine
# plays into the private audio server's virtual microphone sink. Reported: frames sent and
# received, sequence gaps, underruns and dropped samples (the receiver's counters, also logged
# every 5 s), the receiver's resident memory at the start and the end of the stream, and the
# mean CPU share of the receiver, the phone and the audio server over the stream (cpu_ns of
# common.sh over wall time; 100 % = one core).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tools/measure/common.sh
source "$ROOT/tools/measure/common.sh"
measure_setup "soak.sh BUILD_DIR [SECONDS]" "$@"
DURATION=${2:-600}
cpu_share() { # cpu_share NS_START NS_END SECONDS
  awk -v a="$1" -v b="$2" -v s="$3" \
    'BEGIN { if (a == "" || b == "" || s <= 0) print "-"; else printf "%.1f %%", 100 * (b - a) / 1e9 / s }'
}

lab_run() {
  local work=$1
  trap 'stop_receiver; stop_phone' EXIT
  export XDG_CONFIG_HOME="$work/config"
  mkdir -p "$XDG_CONFIG_HOME"
  RECEIVER_PROGRAM=$DESKTOP
  start_receiver "$work/receiver.log" --report-ms 5000 --status-ms 1000 \
    --data-dir "$work/desktop-data"
  start_phone "$work/phone.log" "$work/phone-data" --source tone --duration "$DURATION"
  wait_for_line "$work/receiver.log" '^first_frame ' "$PHONE_PID" || {
    cat "$work/phone.log" >&2
    measure_die "the stream did not start"
  }
  local audio_pid=${MEASURE_AUDIO_SERVER_PID:-}
  local t0 rss0 rx0 ph0 au0=""
  t0=$(now_s)
  rss0=$(status_kib "$RECEIVER_PID" VmRSS)
  rx0=$(cpu_ns "$RECEIVER_PID")
  ph0=$(cpu_ns "$PHONE_PID")
  [ -n "$audio_pid" ] && au0=$(cpu_ns "$audio_pid")
  measure_log "streaming for ${DURATION}s (receiver pid $RECEIVER_PID, phone pid $PHONE_PID)"
  # The phone's last sample before it exits closes its books; the others are read at the end.
  local ph1="$ph0" t_phone="$t0" sample
  while kill -0 "$PHONE_PID" 2>/dev/null; do
    sample=$(cpu_ns "$PHONE_PID")
    if [ -n "$sample" ]; then
      ph1=$sample
      t_phone=$(now_s)
    fi
    sleep 1
  done
  local phone_status=0
  wait "$PHONE_PID" || phone_status=$?
  PHONE_PID=
  local t1 rss1 rx1 au1=""
  t1=$(now_s)
  rss1=$(status_kib "$RECEIVER_PID" VmRSS)
  rx1=$(cpu_ns "$RECEIVER_PID")
  [ -n "$audio_pid" ] && au1=$(cpu_ns "$audio_pid")
  sleep 1
  stop_receiver
  [ "$phone_status" -eq 0 ] || {
    cat "$work/phone.log" >&2
    measure_die "voxtrel-phone failed ($phone_status)"
  }

  local wall phone_wall sent
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  phone_wall=$(awk -v a="$t0" -v b="$t_phone" 'BEGIN { print b - a }')
  sent=$(sed -n 's/.*stopped: [0-9]* frames captured, \([0-9]*\) sent.*/\1/p' "$work/phone.log")
  local log="$work/receiver.log"
  echo
  echo "Soak: ${DURATION}s of one stream (logs: $work)"
  printf '  %-34s %s\n' \
    "frames sent (phone)" "${sent:--}" \
    "frames received (back end)" "$(last_counter "$log" frames_received)" \
    "last sequence" "$(last_counter "$log" last_sequence)" \
    "sequence gaps" "$(last_counter "$log" sequence_gaps)" \
    "underruns" "$(last_counter "$log" underruns)" \
    "dropped samples" "$(last_counter "$log" dropped_samples)" \
    "back end VmRSS at start / end" "${rss0:-?} KiB / ${rss1:-?} KiB" \
    "back end CPU (mean)" "$(cpu_share "$rx0" "$rx1" "$wall")" \
    "phone CPU (mean)" "$(cpu_share "$ph0" "$ph1" "$phone_wall")" \
    "audio server CPU (mean)" "$(cpu_share "$au0" "$au1" "$wall")" \
    "measured over" "$(printf '%.1f s' "$wall")"
}

if in_measure_lab; then
  lab_run "$MEASURE_LAB_WORK"
  exit 0
fi

measure_check_tools
WORK=$(mktemp -d /tmp/voxt-soak.XXXXXX)
measure_audio_server
measure_in_lab "$MEASURE_DIR/soak.sh" "$WORK"
