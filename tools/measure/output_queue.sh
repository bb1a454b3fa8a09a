#!/usr/bin/env bash
# The output stream's queue: end-to-end latency and underflows of each queue setting, with
# compile jobs running beside it (docs/OUTPUT_QUEUE.md keeps the table).
#
#   output_queue.sh BUILD_DIR [SECONDS] [LOAD_JOBS]   (root; default 20 s per setting, 2 jobs)
#   VOXT_QUEUE_SETTINGS="30/10/-:adjust 10/5/5:fixed"  measures only these
#   VOXT_QUEUE_MODE=low-latency                        the low-latency engine's queue instead
#   VOXT_QUEUE_SCHEDULING="plain real-time"            the audio server's scheduling (default:
#                                                      both, each setting under each)
#   VOXT_QUEUE_OPTIONS="--no-realtime-thread"          more receiver options for every run
#
# Each setting is one steady run of latency.sh's lab road: voxtrel-phone on ph1 sends clicks to
# voxt-latency-receiver on desk, whose engine plays through an output stream opened with that
# queue into the virtual microphone sink of a private audio server in the lab (its I/O threads
# with real-time scheduling, as desktop servers run them through RealtimeKit, or plain);
# voxt-latency-recorder listens on the sink's monitor. "output underflows" are the times the
# server found the stream's queue empty; "underruns" are samples the engine's own buffer did
# not have.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tools/measure/common.sh
source "$ROOT/tools/measure/common.sh"
measure_setup "output_queue.sh BUILD_DIR [SECONDS] [LOAD_JOBS]" "$@"
SECONDS_PER_RUN=${2:-20}
LOAD_JOBS=${3:-2}
PERIOD_MS=300

# name|receiver options: target length / minimum request / pre-buffer, with or without
# latency adjustment.
SETTINGS=(
  "30/10/- adjust|--target-length-ms 30 --min-request-ms 10"
  "30/10/- fixed|--target-length-ms 30 --min-request-ms 10 --no-adjust-latency"
  "20/10/- adjust|--target-length-ms 20 --min-request-ms 10"
  "20/5/- adjust|--target-length-ms 20 --min-request-ms 5"
  "15/5/- adjust|--target-length-ms 15 --min-request-ms 5"
  "10/5/- adjust|--target-length-ms 10 --min-request-ms 5"
  "10/5/- fixed|--target-length-ms 10 --min-request-ms 5 --no-adjust-latency"
  "10/5/5 adjust|--target-length-ms 10 --min-request-ms 5 --prebuffer-ms 5"
  "10/2/- adjust|--target-length-ms 10 --min-request-ms 2"
  "5/2/- adjust|--target-length-ms 5 --min-request-ms 2"
)
MODE_OPTIONS=${VOXT_QUEUE_OPTIONS:-}
if [ "${VOXT_QUEUE_MODE:-default}" = low-latency ]; then
  MODE_OPTIONS+=" --low-latency"
  SETTINGS=(
    "20/5/- adjust|--target-length-ms 20 --min-request-ms 5"
    "15/5/- adjust|--target-length-ms 15 --min-request-ms 5"
    "12/4/- adjust|--target-length-ms 12 --min-request-ms 4"
    "10/5/- adjust|--target-length-ms 10 --min-request-ms 5"
    "10/3/- adjust|--target-length-ms 10 --min-request-ms 3"
    "8/4/- adjust|--target-length-ms 8 --min-request-ms 4"
    "6/3/- adjust|--target-length-ms 6 --min-request-ms 3"
  )
fi
SCHEDULINGS=${VOXT_QUEUE_SCHEDULING:-plain real-time}

# VOXT_QUEUE_SETTINGS="T/M/P:adjust|fixed ..." (P "-" for the default) measures only those.
if [ -n "${VOXT_QUEUE_SETTINGS:-}" ]; then
  SETTINGS=()
  for choice in $VOXT_QUEUE_SETTINGS; do
    IFS=/ read -r target request prebuffer <<<"${choice%%:*}"
    options="--target-length-ms $target --min-request-ms $request"
    [ "$prebuffer" != "-" ] && options+=" --prebuffer-ms $prebuffer"
    [ "${choice##*:}" = fixed ] && options+=" --no-adjust-latency"
    SETTINGS+=("${choice%%:*} ${choice##*:}|$options")
  done
fi

queue_server_config() {
  cat <<'PA'
load-module module-null-sink sink_name=voxtrel_virtual_mic rate=48000 format=float32le channels=2 sink_properties=device.description="Voxtrel\ Virtual\ Microphone"
PA
}

lab_runs() {
  WORK=$1
  local setting scheduling index=0
  trap 'stop_receiver; stop_compile_load; stop_phone; stop_lab_pulse' EXIT
  start_compile_load "$LOAD_JOBS"
  sleep 2
  for scheduling in $SCHEDULINGS; do
    VOXT_AUDIO_RT=$([ "$scheduling" = real-time ] && echo 1 || echo 0)
    start_lab_pulse desk desk "$(queue_server_config)"
    export PULSE_SERVER=${LAB_PULSE_SERVER[desk]}
    export PULSE_CLIENTCONFIG=${LAB_PULSE_DIR[desk]}/client.conf
    echo "server $scheduling: threads by class: $(lab_pulse_scheduling desk)" >>"$WORK/scheduling.txt"
    for setting in "${SETTINGS[@]}"; do
      index=$((index + 1))
      measure_log "queue ${setting%%|*}, server $scheduling"
      # shellcheck disable=SC2086 # the options are words
      click_run "${setting%%|*}, server $scheduling" "$WORK/q$index" "" ${setting#*|} $MODE_OPTIONS
    done
    stop_lab_pulse
  done
  stop_compile_load
}

if in_measure_lab; then
  lab_runs "$MEASURE_LAB_WORK"
  exit 0
fi

measure_check_tools
WORK=$(mktemp -d /tmp/voxt-queue.XXXXXX)
measure_in_lab "$MEASURE_DIR/output_queue.sh" "$WORK"
echo
echo "Output queue settings of the ${VOXT_QUEUE_MODE:-default} mode (target/min request/pre-buffer" \
  "ms), ${SECONDS_PER_RUN}s steady each, $LOAD_JOBS compile jobs beside, load average" \
  "$(cut -d' ' -f1-3 /proc/loadavg) (logs: $WORK)"
python3 "$MEASURE_DIR/analyze.py" table --no-floor "$WORK/results.jsonl"
cat "$WORK/scheduling.txt"
