#!/usr/bin/env bash
# Footprint: CPU share and resident memory of tarvik and of the desktop program's back end, idle
# and while they receive one stream, set against a loop that only wakes every 10 ms, and what
# the private audio server spends beside them.
# docs/PERFORMANCE.md keeps the figures of its last run.
#
#   footprint.sh BUILD_DIR [SECONDS]     (root; SECONDS per phase, default 30)
#
# Everything runs in one private lab (tests/lab) against one private audio server (tests/pulse,
# without its silent keeper streams, so that it idles as a desktop's does when nothing plays),
# one phase after the other on the desk host:
#   floor 10 ms / 5 ms   voxt-wake-floor: poll() with the period as timeout and nothing else,
#                        what the wake-ups alone cost on this machine
#   (floor beside)       from then on a 10 ms floor loop runs on the desk host through every
#                        phase, and each phase's CPU is also given as a multiple of what that loop
#                        spent over the same window: what a wake-up costs on a virtual machine
#                        changes from minute to minute with its host's load, and a floor measured
#                        a minute earlier made the same program look up to three times dearer
#   tarvik idle          tarvik announcing itself, nobody paired
#   tarvik receiving     voxtrel-phone on ph1 streams a 48 kHz tone to it (paired by address:
#                        tarvik has no code)
#   no back end          nothing of ours runs: the audio server's own share
#   desktop idle         the real `voxtrel_desktop --serve` with no browser tab (no page polls
#                        it), its code read once through its command API before the phase
#   desktop receiving    the same while voxtrel-phone, paired by that code, streams the tone
# CPU share is the process's CPU time (cpu_sample of common.sh: the scheduler's nanosecond
# books of its threads) over wall time, 100 % = one core, measured from 2 s after the phase has
# settled; the audio server's is taken over the same window of every phase. A phase that cannot
# run (a pairing that gets no answer) is reported as such and the others go on. Prints one
# table, the audio server's comparison and each program phase's threads with their CPU and
# wake-ups.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tools/measure/common.sh
source "$ROOT/tools/measure/common.sh"
measure_setup "footprint.sh BUILD_DIR [SECONDS]" "$@"
PHASE_SECONDS=${2:-30}
# Goals, as multiples of the 10 ms floor's CPU; the audio server's, in points of one core.
GOAL_TARVIK_IDLE=0.25
GOAL_TARVIK_RECEIVING=1.25
GOAL_DESKTOP_IDLE=0.75
GOAL_DESKTOP_RECEIVING=3.75
GOAL_AUDIO_SERVER_POINTS=0.05

# Each phase appends one tab-separated record to WORK/phases.tsv:
#   name, goal (× floor, or empty), CPU %, audio server CPU %, VmRSS start, VmRSS end, VmHWM
#   (KiB), note (why it was not measured; empty when it was), CPU % of the floor loop beside
# The figures of a phase that did not run are "-".
record_phase() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$WORK/phases.tsv"; }
skip_phase() { # skip_phase NAME GOAL NOTE
  record_phase "$1" "$2" - - - - - "$3" -
  measure_log "$1 not measured: $3"
}

# share SAMPLE_START SAMPLE_END T_START T_END: CPU share in % between two cpu_sample
# readings, "-" when a reading is missing.
share() {
  awk -v ns="$(cpu_spent_ns "$1" "$2")" -v t0="$3" -v t1="$4" \
    'BEGIN { if (ns == "") print "-"; else printf "%.3f", 100 * ns / 1e9 / (t1 - t0) }'
}

# measure_phase NAME GOAL PID [PHONE_PID]: PHASE_SECONDS of PID's CPU and memory (PID empty:
# only the audio server's), one record. When PHONE_PID is given it must still be streaming at
# the end.
measure_phase() {
  local name=$1 goal=$2 pid=$3 phone=${4:-}
  local audio=${MEASURE_AUDIO_SERVER_PID:-}
  sleep 2
  if [ -n "$pid" ]; then
    kill -0 "$pid" 2>/dev/null || measure_die "$name: the process is gone"
  fi
  local t0 c0="" a0="" f0="" rss0="-" t1 c1="" a1="" f1="" rss1="-" peak="-"
  local beside=${FLOOR_BESIDE_PID:-}
  t0=$(now_s)
  [ -n "$pid" ] && c0=$(cpu_sample "$pid") && rss0=$(status_kib "$pid" VmRSS)
  [ -n "$audio" ] && a0=$(cpu_sample "$audio")
  [ -n "$beside" ] && f0=$(cpu_sample "$beside")
  sleep "$PHASE_SECONDS"
  t1=$(now_s)
  [ -n "$pid" ] && c1=$(cpu_sample "$pid") && rss1=$(status_kib "$pid" VmRSS) &&
    peak=$(status_kib "$pid" VmHWM)
  [ -n "$audio" ] && a1=$(cpu_sample "$audio")
  [ -n "$beside" ] && f1=$(cpu_sample "$beside")
  if [ -n "$phone" ]; then
    kill -0 "$phone" 2>/dev/null || measure_die "$name: the phone stopped streaming early"
  fi
  record_phase "$name" "$goal" "$(share "$c0" "$c1" "$t0" "$t1")" \
    "$(share "$a0" "$a1" "$t0" "$t1")" "$rss0" "$rss1" "$peak" "" "$(share "$f0" "$f1" "$t0" "$t1")"
  if [ -n "$c0" ] && [ -n "$c1" ]; then
    local seconds
    seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    printf '%s\t%s\n' "$name" "$(thread_shares "$c0" "$c1" "$seconds")" >>"$WORK/threads.tsv"
  fi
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

# The 10 ms floor loop that runs beside every later phase (see the header).
start_floor_beside() {
  "$LAB" exec desk "$WAKE_FLOOR" --period-ms 10 &
  FLOOR_BESIDE_PID=$!
}
stop_floor_beside() {
  if [ -n "${FLOOR_BESIDE_PID:-}" ]; then
    kill "$FLOOR_BESIDE_PID" 2>/dev/null || true
    wait "$FLOOR_BESIDE_PID" 2>/dev/null || true
    FLOOR_BESIDE_PID=""
  fi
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
  measure_phase "tarvik idle" "$GOAL_TARVIK_IDLE" "$RECEIVER_PID"
  PAIRING_CODE="" stream_to_desk "$WORK/tarvik-phone.log"
  wait_for_line "$WORK/tarvik.log" 'audio frames received' "$PHONE_PID" 20 \
    || measure_die "tarvik received no audio (see $WORK)"
  measure_phase "tarvik receiving" "$GOAL_TARVIK_RECEIVING" "$RECEIVER_PID" "$PHONE_PID"
  stop_phone
  stop_receiver
}

# The last line of a log, for a one-line note.
last_line() { grep -v '^[[:space:]]*$' "$1" 2>/dev/null | tail -n 1 | tr '\t' ' ' || true; }

desktop_phases() {
  measure_phase "no back end" "" ""
  start_desktop_serve "$WORK/desktop.log" "$WORK/desktop-home"
  # The code, read once now: from then on nothing calls the program during the phases.
  PAIRING_CODE=$(desktop_invoke get_connection_info | json_field pairingCode) \
    || measure_die "get_connection_info failed (see $WORK/desktop.log)"
  measure_log "voxtrel_desktop serves on port $DESKTOP_HTTP_PORT, pairing code $PAIRING_CODE"
  # The output stream opened at start waits corked for audio and is let go after two idle looks
  # 2 s apart; the phase measures the back end once it idles, not its start.
  sleep 5
  measure_phase "desktop idle" "$GOAL_DESKTOP_IDLE" "$DESKTOP_PID"

  stream_to_desk "$WORK/desktop-phone.log"
  # The phone gives up on a pairing after its own 10 s.
  if ! wait_for_line "$WORK/desktop-phone.log" 'audio stream open' "$PHONE_PID" 20; then
    stop_phone
    skip_phase "desktop receiving" "$GOAL_DESKTOP_RECEIVING" \
      "the phone got no stream going: $(last_line "$WORK/desktop-phone.log")"
    stop_desktop
    return 0
  fi
  measure_phase "desktop receiving" "$GOAL_DESKTOP_RECEIVING" "$DESKTOP_PID" "$PHONE_PID"
  # Read after the window: the phone could stream into a socket nobody reads.
  local frames
  frames=$(desktop_invoke get_audio_status | json_field framesReceived) || frames=""
  stop_phone
  stop_desktop
  if [ -z "$frames" ] || [ "$frames" -eq 0 ]; then
    measure_die "the desktop back end received no audio frames (see $WORK)"
  fi
  measure_log "the desktop back end received $frames audio frames"
}

if in_measure_lab; then
  WORK=$MEASURE_LAB_WORK
  trap 'stop_phone; stop_receiver; stop_desktop; stop_floor_beside' EXIT
  floor_phases
  start_floor_beside
  tarvik_phases
  desktop_phases
  exit 0
fi

measure_check_programs "$PHONE" "$TARVIK" "$WAKE_FLOOR" "$DESKTOP_PROGRAM"
WORK=$(mktemp -d /tmp/voxt-footprint.XXXXXX)
measure_quiet_audio_server
measure_in_lab "$MEASURE_DIR/footprint.sh" "$WORK"

echo
echo "Footprint, ${PHASE_SECONDS}s per phase; $(nproc) cores, $(uptime | sed 's/.*load average/load average/') (logs: $WORK)"
awk -F '\t' -v audio_goal="$GOAL_AUDIO_SERVER_POINTS" '
  function mib(kib) { return kib == "-" ? "-" : sprintf("%.1f", kib / 1024) }
  { name[NR] = $1; goal[NR] = $2; cpu[NR] = $3; audio[NR] = $4; rss0[NR] = $5; rss1[NR] = $6
    peak[NR] = $7; note[NR] = $8; beside[NR] = $9
    if ($1 == "floor 10 ms") floor = $3
    if ($1 == "no back end") audio_alone = $4
    if ($1 == "desktop idle") audio_beside = $4 }
  END {
    printf "| %-18s | %8s | %8s | %12s | %12s | %8s | %-4s | %12s | %-17s | %9s |\n", "Phase",
      "CPU", "x floor", "floor beside", "x beside", "goal", "met", "audio server",
      "resident (MiB)", "peak"
    printf "|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "--------------------", "----------",
      "----------", "--------------", "--------------", "----------", "------",
      "--------------", "-------------------", "-----------"
    for (i = 1; i <= NR; i++) {
      ratio = "-"; beside_ratio = "-"; met = ""; shown_beside = "-"
      if (cpu[i] != "-" && name[i] != "no back end" && floor > 0) {
        ratio = sprintf("%.2f", cpu[i] / floor)
      }
      if (beside[i] != "" && beside[i] != "-" && beside[i] > 0) {
        shown_beside = sprintf("%.2f %%", beside[i])
        if (cpu[i] != "-" && name[i] != "no back end") {
          beside_ratio = sprintf("%.2f", cpu[i] / beside[i])
          # The goals hold against the floor that ran over the same window.
          if (goal[i] != "") met = (cpu[i] / beside[i] <= goal[i]) ? "yes" : "no"
        }
      }
      shown_cpu = cpu[i] == "-" ? "-" : sprintf("%.2f %%", cpu[i])
      shown_goal = goal[i] == "" ? "" : "<= " goal[i]
      shown_audio = audio[i] == "-" ? "-" : sprintf("%.2f %%", audio[i])
      resident = rss0[i] == "-" ? "-" : mib(rss0[i]) " / " mib(rss1[i])
      shown_peak = peak[i] == "-" ? "-" : mib(peak[i]) " MiB"
      printf "| %-18s | %8s | %8s | %12s | %12s | %8s | %-4s | %12s | %-17s | %9s |\n", name[i],
        shown_cpu, ratio, shown_beside, beside_ratio, shown_goal, met, shown_audio, resident,
        shown_peak
    }
    print ""
    if (audio_alone != "" && audio_alone != "-" && audio_beside != "" && audio_beside != "-") {
      difference = audio_beside - audio_alone
      printf "Audio server: %.3f %% with no back end, %.3f %% while the desktop back end idles: %+.3f points (goal: within %.2f; %s)\n",
        audio_alone, audio_beside, difference, audio_goal,
        (difference <= audio_goal && difference >= -audio_goal) ? "met" : "not met"
    } else {
      print "Audio server: no comparison (a phase is missing)"
    }
    print ""
    print "Threads (CPU, time slices a second; a slice begins with each wake-up):"
    while ((getline line < threads) > 0) {
      split(line, part, "\t")
      if (part[1] !~ /^floor/) printf "  %s: %s\n", part[1], part[2]
    }
    for (i = 1; i <= NR; i++) if (note[i] != "") printf "Not measured: %s: %s\n", name[i], note[i]
  }' threads="$WORK/threads.tsv" "$WORK/phases.tsv"
