#!/usr/bin/env bash
# End-to-end latency of the audio path, click by click.
#
#   latency.sh BUILD_DIR [SECONDS]     (root; SECONDS of clicks per run, default 20)
#
# A private audio server is started; its "Voxtrel Virtual Microphone" sink is where the
# receiver's playback engine plays. voxt-latency-recorder listens on that sink's monitor and
# notes when each click arrives. Runs:
#   floor        the recorder itself plays the clicks into the sink (no network, no engine);
#                three short runs, the lowest median counts
#   lab runs     voxtrel-phone on lab host ph1 sends clicks to voxt-latency-receiver on desk,
#                plain, with jitter, and with jitter plus periodic stalls (bursts after them)
# Each click's latency is its arrival at the monitor minus its send time (the phone's capture
# schedule, recovered from the frame timestamps the receiver saw). Prints a table.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
LAB_RUNS=
if [ "${1:-}" = "--lab-runs" ]; then
  # Called back by with_lab.sh: --lab-runs BUILD_DIR SECONDS PERIOD_MS WORK_DIR
  LAB_RUNS=$5
  set -- "$2" "$3" "$4"
fi
[ $# -ge 1 ] || {
  echo "usage: latency.sh BUILD_DIR [SECONDS]" >&2
  exit 2
}
BUILD=$(cd "$1" && pwd)
SECONDS_PER_RUN=${2:-20}
PERIOD_MS=${3:-${VOXT_LATENCY_PERIOD_MS:-300}}
# shellcheck source=tools/measure/common.sh
source "$ROOT/tools/measure/common.sh"

# The part that runs with the lab up (called back through with_lab.sh).
lab_runs() {
  local work=$1 run name args
  trap 'stop_receiver; [ -n "${PHONE_PID:-}" ] && kill "$PHONE_PID" 2>/dev/null; true' EXIT
  local -a runs=(
    "lab, steady|"
    "lab, jitter 0-20 ms|--jitter-ms 20"
    "lab, jitter 20 + stall 100 ms/3 s|--jitter-ms 20 --stall-every-ms 3000 --stall-ms 100"
  )
  local index=0
  for run in "${runs[@]}"; do
    name=${run%%|*}
    args=${run#*|}
    index=$((index + 1))
    local dir="$work/run$index"
    mkdir -p "$dir"
    measure_log "run: $name"
    start_receiver "$dir/receiver.log" --report-ms 1000
    "$RECORDER" --seconds "$((SECONDS_PER_RUN + 4))" --period-ms "$PERIOD_MS" \
      >"$dir/onsets.txt" 2>"$dir/recorder.err" &
    local recorder_pid=$!
    sleep 0.5
    # shellcheck disable=SC2086 # the shaping options are words
    start_phone "$dir/phone.log" "$work/phone-data" --source clicks --click-period-ms "$PERIOD_MS" \
      --click-ms 1 --duration "$SECONDS_PER_RUN" $args
    local phone_status=0
    wait "$PHONE_PID" || phone_status=$?
    PHONE_PID=
    wait "$recorder_pid" || measure_die "the recorder failed: $(cat "$dir/recorder.err")"
    stop_receiver
    [ "$phone_status" -eq 0 ] || {
      cat "$dir/phone.log" >&2
      measure_die "voxtrel-phone failed ($phone_status)"
    }
    local start
    start=$(sed -n 's/^first_frame start_ms=//p' "$dir/receiver.log")
    [ -n "$start" ] || measure_die "the receiver saw no frame (see $dir)"
    python3 "$MEASURE_DIR/analyze.py" clicks --name "$name" --start-ms "$start" \
      --period-ms "$PERIOD_MS" --expected "$(((SECONDS_PER_RUN * 1000 - 1) / PERIOD_MS + 1))" \
      --onsets "$dir/onsets.txt" --receiver-log "$dir/receiver.log" --results "$work/results.jsonl"
  done
}

if [ -n "$LAB_RUNS" ]; then
  lab_runs "$LAB_RUNS"
  exit 0
fi

measure_check_tools
WORK=$(mktemp -d /tmp/voxt-latency.XXXXXX)
# shellcheck source=tests/pulse/pulse_server.sh
source "$ROOT/tests/pulse/pulse_server.sh"
trap 'pulse_stop' EXIT
pulse_start || measure_die "the private audio server did not start"

# Three floor runs, the lowest counts: see analyze.py floor.
FLOOR_SECONDS=$(((SECONDS_PER_RUN + 2) / 3))
for floor_run in 1 2 3; do
  measure_log "floor $floor_run: clicks played straight into the sink, ${FLOOR_SECONDS}s"
  floor_out="$WORK/floor$floor_run.txt"
  "$RECORDER" --seconds "$((FLOOR_SECONDS + 1)).5" --period-ms "$PERIOD_MS" \
    --play-to voxtrel_virtual_mic >"$floor_out" 2>"$floor_out.err" \
    || measure_die "the floor run failed: $(cat "$floor_out.err")"
  python3 "$MEASURE_DIR/analyze.py" clicks --name "floor (local stream, 30 ms queue)" \
    --start-ms "$(sed -n 's/^play start_ms=//p' "$floor_out")" --period-ms "$PERIOD_MS" \
    --expected "$(((FLOOR_SECONDS * 1000 + 499) / PERIOD_MS + 1))" --onsets "$floor_out" \
    --results "$WORK/floors.jsonl"
done
python3 "$MEASURE_DIR/analyze.py" floor "$WORK/floors.jsonl" "$WORK/results.jsonl" >"$WORK/floor-choice.txt"

"$ROOT/tests/lab/with_lab.sh" "$MEASURE_DIR/latency.sh" --lab-runs "$BUILD" "$SECONDS_PER_RUN" \
  "$PERIOD_MS" "$WORK"

echo
echo "End-to-end latency, ${SECONDS_PER_RUN}s of clicks every ${PERIOD_MS} ms per run (logs: $WORK)"
python3 "$MEASURE_DIR/analyze.py" table "$WORK/results.jsonl"
cat "$WORK/floor-choice.txt"
