#!/usr/bin/env bash
# Footprint: CPU share and resident memory of tarvik and of the desktop back end, idle and while
# they receive one stream, beside the floor of a loop that only wakes once per period.
#
#   footprint.sh BUILD_DIR [SECONDS]     (root; SECONDS per phase, default 30)
#
# Everything runs in a private lab (tests/lab) against a private audio server (tests/pulse).
# Phases, one after the other on the desk host:
#   floor 10 ms / 5 ms   voxt-wake-floor: poll() with the period as timeout and nothing else,
#                        what the wake-ups alone cost on this machine (tarvik's period and the
#                        desktop audio sync thread's)
#   tarvik idle          tarvik announcing itself, nobody paired
#   tarvik receiving     voxtrel-phone on ph1 streams a 48 kHz tone to it
#   desktop idle         the desktop back end without its window (voxt-latency-desktop: its
#                        start-up, audio sync thread and self-bound virtual microphone), polled
#                        once a second as the page does
#   desktop receiving    the same with voxtrel-phone streaming to it
# CPU share is the process's CPU time (cpu_ns of common.sh) over wall time, 100 % = one core,
# measured from 2 s after the phase has settled. Prints one table.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tools/measure/common.sh
source "$ROOT/tools/measure/common.sh"
measure_setup "footprint.sh BUILD_DIR [SECONDS]" "$@"
PHASE_SECONDS=${2:-30}
TARVIK="$BUILD/apps/desktop/native/src/bin/tarvik/tarvik"
WAKE_FLOOR="$BUILD/tools/latency/voxt-wake-floor"


# measure_phase NAME GOAL PID [PHONE_PID]: PHASE_SECONDS of PID's CPU and memory, one row of
# WORK/footprint.txt. When PHONE_PID is given it must still be streaming at the end.
measure_phase() {
  local name=$1 goal=$2 pid=$3 phone=${4:-}
  sleep 2
  kill -0 "$pid" 2>/dev/null || measure_die "$name: the process is gone"
  local t0 c0 rss0 t1 c1 rss1 peak
  t0=$(now_s)
  c0=$(cpu_ns "$pid")
  rss0=$(status_kib "$pid" VmRSS)
  sleep "$PHASE_SECONDS"
  t1=$(now_s)
  c1=$(cpu_ns "$pid")
  rss1=$(status_kib "$pid" VmRSS)
  peak=$(status_kib "$pid" VmHWM)
  if [ -n "$phone" ]; then
    kill -0 "$phone" 2>/dev/null || measure_die "$name: the phone stopped streaming early"
  fi
  awk -v n="$name" -v goal="$goal" -v t0="$t0" -v t1="$t1" -v c0="$c0" -v c1="$c1" \
    -v r0="$rss0" -v r1="$rss1" -v hwm="$peak" 'BEGIN {
      resident = sprintf("%.1f / %.1f MiB", r0 / 1024, r1 / 1024)
      printf "| %-18s | %6.2f %% | %-6s | %-21s | %5.1f MiB |\n",
        n, 100 * (c1 - c0) / 1e9 / (t1 - t0), goal, resident, hwm / 1024
    }' >>"$WORK/footprint.txt"
  measure_log "$name measured"
}

floor_phases() {
  local period
  for period in 10 5; do
    "$LAB" exec desk "$WAKE_FLOOR" --period-ms "$period" &
    RECEIVER_PID=$!
    measure_phase "floor ${period} ms" "" "$RECEIVER_PID"
    stop_receiver
  done
}

# stream_to_desk LOGFILE: voxtrel-phone streams a tone for the phase and a little more.
stream_to_desk() {
  start_phone "$1" "$WORK/phone-data" --source tone --duration "$((PHASE_SECONDS + 6))" \
    --progress 0
}

tarvik_phases() {
  "$LAB" exec desk "$TARVIK" >"$WORK/tarvik.log" 2>&1 &
  RECEIVER_PID=$!
  wait_for_line "$WORK/tarvik.log" 'listening' "$RECEIVER_PID" \
    || measure_die "tarvik did not start (see $WORK/tarvik.log)"
  measure_phase "tarvik idle" "0.1 %" "$RECEIVER_PID"
  PAIRING_CODE="" stream_to_desk "$WORK/tarvik-phone.log"
  wait_for_line "$WORK/tarvik.log" 'audio frames received' "$PHONE_PID" \
    || measure_die "tarvik received no audio (see $WORK)"
  measure_phase "tarvik receiving" "0.5 %" "$RECEIVER_PID" "$PHONE_PID"
  stop_phone
  stop_receiver
}

desktop_phases() {
  export XDG_CONFIG_HOME="$WORK/config"
  mkdir -p "$XDG_CONFIG_HOME"
  RECEIVER_PROGRAM=$DESKTOP start_receiver "$WORK/desktop.log" --report-ms 1000 \
    --status-ms 1000 --data-dir "$WORK/desktop-data"
  measure_phase "desktop idle" "0.5 %" "$RECEIVER_PID"
  stream_to_desk "$WORK/desktop-phone.log"
  wait_for_line "$WORK/desktop.log" '^counters .*frames_received=[1-9]' "$PHONE_PID" \
    || measure_die "the desktop back end received no audio (see $WORK)"
  measure_phase "desktop receiving" "" "$RECEIVER_PID" "$PHONE_PID"
  stop_phone
  stop_receiver
}

if in_measure_lab; then
  WORK=$MEASURE_LAB_WORK
  trap 'stop_phone; stop_receiver' EXIT
  floor_phases
  tarvik_phases
  desktop_phases
  exit 0
fi

measure_check_tools
for tool in "$TARVIK" "$WAKE_FLOOR"; do
  [ -x "$tool" ] || measure_die "$tool is missing (build the latency_tools target)"
done
WORK=$(mktemp -d /tmp/voxt-footprint.XXXXXX)
measure_audio_server
measure_in_lab "$MEASURE_DIR/footprint.sh" "$WORK"

echo
echo "Footprint, ${PHASE_SECONDS}s per phase; $(nproc) cores, $(uptime | sed 's/.*load average/load average/') (logs: $WORK)"
echo "| Phase              | CPU      | goal   | resident start / end  | peak      |"
echo "|--------------------|----------|--------|-----------------------|-----------|"
cat "$WORK/footprint.txt"
