#!/usr/bin/env bash
# End-to-end latency of the audio path, click by click, ours beside the peers a Linux user has.
# docs/PERFORMANCE.md keeps the figures of its last run.
#
#   latency.sh BUILD_DIR [SECONDS] [LOAD_JOBS]   (root; SECONDS of clicks per run, default 20;
#                                                 LOAD_JOBS compile jobs beside, default 2)
#   VOXT_AUDIO_RT=1: the lab's audio servers run their I/O threads with real-time scheduling,
#   as a desktop's does (default: plain threads, as the runs before)
#
# Everything runs in a private lab (tests/lab). The desk host runs a private audio server whose
# "Voxtrel Virtual Microphone" sink is where the receivers play. The desktop back end
# (voxt-latency-desktop: its start-up, audio sync thread and self-bound virtual microphone)
# makes the one-click "Voxtrel Microphone" source on that sink's monitor, the source meeting
# apps record; voxt-latency-recorder records it and notes when each click arrives. Runs:
#   floor        the recorder itself plays the clicks into the sink (no network, no engine),
#                recorded from the same source; three short runs, the lowest median counts
#   ours         voxtrel-phone on ph1 pairs with the desktop back end on desk and sends clicks:
#                steady, with jitter, and with jitter plus periodic stalls (bursts after them);
#                then the same with the back end in its low-latency mode
#   peers        the same click train through
#                - the audio server's network tunnel: a tunnel sink on a server on ph1 that
#                  speaks the native protocol over TCP to the desk server;
#                - the audio server's RTP sender (ph1) and receiver (desk);
#                - a plain TCP pipe from ph1 into pacat on desk (no jitter control at all);
#                - GStreamer: L16 over RTP/UDP into rtpjitterbuffer into the sink, its jitter
#                  buffer's latency per case the smallest of 5/10/20/40/80 ms that loses at most
#                  0.1 % of the clicks;
#                each steady, then through voxt-latency-relay on the spare host, which holds
#                their traffic back with the same jitter and stalls as voxtrel-phone's shaper.
# Each click's latency is its arrival at the monitor minus its send time. Prints one table.
#
# With VOXT_LATENCY_SUITE=drift (`./x bench drift`) it runs instead, for a sender clock 300 ppm
# fast and 300 ppm slow: ours in the low-latency and the default mode (voxtrel-phone
# --clock-ppm) and the plain pipe (its sender on the same clock), each SECONDS long (default
# 300), with the median of every minute.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tools/measure/common.sh
source "$ROOT/tools/measure/common.sh"
measure_setup "latency.sh BUILD_DIR [SECONDS] [LOAD_JOBS]" "$@"
SUITE=${VOXT_LATENCY_SUITE:-latency}
SECONDS_PER_RUN=${2:-$([ "$SUITE" = drift ] && echo 300 || echo 20)}
LOAD_JOBS=${3:-2}
PERIOD_MS=${VOXT_LATENCY_PERIOD_MS:-300}
RELAY="$BUILD/tools/latency/voxt-latency-relay"
PIPE="$BUILD/tools/latency/voxt-latency-pipe"
# The peers hold far more audio than we do; their clicks are a second apart so that a click
# cannot be taken for the one before it (an onset is matched to the last click sent before it).
PEER_PERIOD_MS=${VOXT_LATENCY_PEER_PERIOD_MS:-1000}
# VOXT_LATENCY_BLOCKS (words of "floor voxtrel low-latency tunnel rtp pipe gstreamer pipewire")
# narrows a run to those blocks, for a quick look at one of them; the default runs them all.
BLOCKS=${VOXT_LATENCY_BLOCKS:-floor voxtrel low-latency tunnel rtp pipe gstreamer pipewire}
wanted() { [[ " $BLOCKS " == *" $1 "* ]]; }
# The network cases: name|shaping options (voxtrel-phone's and the relay's are the same).
CASES=(
  "steady|"
  "jitter 0-20 ms|--jitter-ms 20"
  "jitter 20 + stall 100 ms/3 s|--jitter-ms 20 --stall-every-ms 3000 --stall-ms 100"
)
RTP_PORT=46000
SAP_PORT=9875
TUNNEL_PORT=4713
PIPE_PORT=47000
GST_PORT=48000
GST_LATENCIES_MS=(5 10 20 40 80)
# What every run records: the source meeting apps use.
RECORD_SOURCE=voxtrel_microphone

# The desk server: the virtual microphone sink, the native protocol over TCP for the tunnel
# and an RTP receiver listening for announcements on the desk address (all inside the lab).
desk_server_config() {
  cat <<PA
load-module module-null-sink sink_name=voxtrel_virtual_mic rate=48000 format=float32le channels=2 sink_properties=device.description="Voxtrel\ Virtual\ Microphone"
load-module module-native-protocol-tcp port=$TUNNEL_PORT auth-anonymous=1
load-module module-rtp-recv sink=voxtrel_virtual_mic sap_address=$VOXT_LAB_IP_DESK
PA
}

# note_run NAME TEXT: a row that says why a run has no figures.
note_run() {
  python3 -c 'import json,sys; print(json.dumps({"name": sys.argv[1], "note": sys.argv[2]}))' \
    "$1" "$2" >>"${RESULTS_FILE:-$WORK/results.jsonl}"
}

floor_runs() { floor_runs_into "$WORK"; }

# floor_runs_into PREFIX: the three floor runs, their files PREFIX-named; the rows are named
# with ROW_PREFIX in front, the runs go to WORK_FLOORS (default: the run's floors.jsonl).
floor_runs_into() {
  local prefix=$1 floor_seconds=$(((SECONDS_PER_RUN + 2) / 3)) run out
  local floors=${WORK_FLOORS:-$WORK/floors.jsonl}
  for run in 1 2 3; do
    measure_log "${ROW_PREFIX:-}floor $run: clicks played straight into the sink, ${floor_seconds}s"
    out="${prefix}floor$run.txt"
    "$RECORDER" --source "$RECORD_SOURCE" --seconds "$((floor_seconds + 1)).5" \
      --period-ms "$PERIOD_MS" --play-to voxtrel_virtual_mic >"$out" 2>"$out.err" \
      || measure_die "the floor run failed: $(cat "$out.err")"
    python3 "$MEASURE_DIR/analyze.py" clicks --name "${ROW_PREFIX:-}floor: clicks written into the sink" \
      --start-ms "$(sed -n 's/^play start_ms=//p' "$out")" --period-ms "$PERIOD_MS" \
      --expected "$(((floor_seconds * 1000 + 499) / PERIOD_MS + 1))" --onsets "$out" \
      --results "$floors"
  done
  python3 "$MEASURE_DIR/analyze.py" floor "$floors" "$WORK/results.jsonl" \
    >>"$WORK/floor-choice.txt"
}

# each_case PREFIX RUN: RUN NAME SHAPING INDEX for every network case, NAME being
# "PREFIX, <case>" and INDEX counting from 1.
each_case() {
  local prefix=$1 run=$2 entry index=0
  for entry in "${CASES[@]}"; do
    index=$((index + 1))
    measure_log "run: $prefix, ${entry%%|*}"
    "$run" "$prefix, ${entry%%|*}" "${entry#*|}" "$index"
  done
}

our_run() {
  click_run "$1" "$WORK/ours$3" "$2" --data-dir "$WORK/desktop-data"
}
our_low_latency_run() {
  click_run "$1" "$WORK/ours-low$3" "$2" --data-dir "$WORK/desktop-data" --low-latency
}

# start_relay MODE ARGS...: voxt-latency-relay on the spare host; sets RELAY_PID.
start_relay() {
  local log="$WORK/relay-$RANDOM.log"
  "$LAB" exec spare "$RELAY" "$@" >"$log" 2>&1 &
  RELAY_PID=$!
  wait_for_line "$log" '^ready' "$RELAY_PID" && return 0
  cat "$log" >&2
  measure_die "the relay did not start"
}
stop_relay() { stop_pid RELAY_PID; }

# played_run NAME DIR PLAY_SINK: the recorder plays into PLAY_SINK of the phone server and
# records the desk monitor; the row goes to RESULTS_FILE (default: the run's results).
played_run() {
  local name=$1 dir=$2 sink=$3
  # 0.5 s of silence, SECONDS_PER_RUN of clicks, 0.5 s to hear the last ones.
  record_run "$dir" "$((SECONDS_PER_RUN + 1))" "$PEER_PERIOD_MS" --play-to "$sink" \
    --play-server "${LAB_PULSE_SERVER[phone]}"
  wait "$RECORDER_PID" || {
    note_run "$name" "the recorder failed: $(head -c 200 "$dir/recorder.err")"
    return 0
  }
  if ! grep -q '^onset ' "$dir/onsets.txt"; then
    note_run "$name" "no click arrived"
    return 0
  fi
  analyze_run "$name" "$dir" "$(sed -n 's/^play start_ms=//p' "$dir/onsets.txt")" "$PEER_PERIOD_MS"
}

# peer_target SHAPING MODE RELAY_ARGS...: where a peer sends. Steady (no SHAPING) straight to
# the desk; otherwise to voxt-latency-relay on the spare host, started with MODE RELAY_ARGS
# and SHAPING. Sets TARGET.
peer_target() {
  local shaping=$1
  shift
  TARGET=$VOXT_LAB_IP_DESK
  [ -n "$shaping" ] || return 0
  # shellcheck disable=SC2086 # the shaping options are words
  start_relay "$@" $shaping
  TARGET=$VOXT_LAB_IP_SPARE
}

tunnel_run() {
  local name=$1 module
  peer_target "$2" tcp --listen "$TUNNEL_PORT" --to "$VOXT_LAB_IP_DESK:$TUNNEL_PORT"
  module=$(lab_pactl phone load-module module-tunnel-sink server="tcp:$TARGET:$TUNNEL_PORT" \
    sink=voxtrel_virtual_mic sink_name=tunnel_out) || {
    note_run "$name" "the tunnel sink did not load"
    stop_relay
    return 0
  }
  sleep 1
  played_run "$name" "$WORK/tunnel$3" tunnel_out
  lab_pactl phone unload-module "$module" || true
  stop_relay
}

rtp_run() {
  local name=$1 modules
  # The announcement names the address the receiver binds: the relay puts the desk's there.
  peer_target "$2" udp --listen "$RTP_PORT,$SAP_PORT" --to "$VOXT_LAB_IP_DESK" \
    --rewrite "$VOXT_LAB_IP_SPARE=$VOXT_LAB_IP_DESK" --rewrite-port "$SAP_PORT"
  modules=$(lab_pactl phone load-module module-rtp-send source=rtp_out.monitor \
    destination_ip="$TARGET" port="$RTP_PORT" loop=0) || {
    note_run "$name" "the RTP sender did not load"
    stop_relay
    return 0
  }
  sleep 1.5
  played_run "$name" "$WORK/rtp$3" rtp_out
  lab_pactl phone unload-module "$modules" || true
  stop_relay
  sleep 1
}

pipe_run() {
  local name=$1 dir="$WORK/pipe$3"
  mkdir -p "$dir"
  # pacat with the same output queue as our engine's stream: what is left is jitter control.
  # Verbose, it says each time its queue runs dry (a gap in the audio): the pipe's
  # underflow count.
  "$LAB" exec desk sh -c "\"$PIPE\" listen --port $PIPE_PORT | pacat --playback --raw --verbose \
    --format=s16le --rate=48000 --channels=1 --latency-msec=$OUR_QUEUE_MS \
    --client-name=voxt-pipe -d voxtrel_virtual_mic" >"$dir/pacat.log" 2>&1 &
  local receiver=$!
  sleep 0.5
  peer_target "$2" tcp --listen "$PIPE_PORT" --to "$VOXT_LAB_IP_DESK:$PIPE_PORT"
  record_run "$dir" "$((SECONDS_PER_RUN + 3))" "$PEER_PERIOD_MS"
  sleep 0.5
  "$LAB" exec ph1 "$PIPE" send --to "$TARGET:$PIPE_PORT" --seconds "$SECONDS_PER_RUN" \
    --period-ms "$PEER_PERIOD_MS" --clock-ppm "${DRIFT_PPM:-0}" >"$dir/sender.log" 2>&1 || true
  wait "$RECORDER_PID" || true
  stop_relay
  wait "$receiver" 2>/dev/null || true
  local start
  start=$(sed -n 's/^play start_ms=//p' "$dir/sender.log")
  if [ -z "$start" ] || ! grep -q '^onset ' "$dir/onsets.txt"; then
    note_run "$name" "no click arrived: $(head -c 200 "$dir/sender.log")"
    return 0
  fi
  OUTPUT_UNDERFLOWS=$(grep -c 'Stream underrun' "$dir/pacat.log" || true) \
    analyze_run "$name" "$dir" "$start" "$PEER_PERIOD_MS"
}

# gst_attempt NAME SHAPING DIR LATENCY_MS: one GStreamer RTP run, its jitter buffer holding
# LATENCY_MS, analysed into DIR/result.jsonl. The sending side reads the phone server's rtp_out
# monitor in 10 ms blocks; the receiving side's sink gets our engine's output queue.
gst_attempt() {
  local name=$1 shaping=$2 dir=$3 latency=$4 caps
  mkdir -p "$dir"
  caps="application/x-rtp,media=audio,clock-rate=48000,encoding-name=L16,channels=1"
  "$LAB" exec desk env PULSE_SERVER="${LAB_PULSE_SERVER[desk]}" GST_REGISTRY="$WORK/gst-registry.bin" \
    gst-launch-1.0 -q udpsrc port="$GST_PORT" caps="$caps" \
    ! rtpjitterbuffer latency="$latency" ! rtpL16depay ! audioconvert \
    ! pulsesink device=voxtrel_virtual_mic buffer-time=$((OUR_QUEUE_MS * 1000)) latency-time=10000 \
    >"$dir/receiver.log" 2>&1 &
  local receiver=$!
  peer_target "$shaping" udp --listen "$GST_PORT" --to "$VOXT_LAB_IP_DESK"
  "$LAB" exec ph1 env PULSE_SERVER="${LAB_PULSE_SERVER[phone]}" GST_REGISTRY="$WORK/gst-registry.bin" \
    gst-launch-1.0 -q pulsesrc device=rtp_out.monitor buffer-time=20000 latency-time=10000 \
    ! audio/x-raw,format=S16BE,rate=48000,channels=1 ! rtpL16pay \
    ! udpsink host="$TARGET" port="$GST_PORT" >"$dir/sender.log" 2>&1 &
  local sender=$!
  # Both pipelines are playing well within 2 s (the registry is built once, before the runs).
  sleep 2
  RESULTS_FILE="$dir/result.jsonl" played_run "$name" "$dir" rtp_out
  kill "$sender" "$receiver" 2>/dev/null || true
  wait "$sender" "$receiver" 2>/dev/null || true
  stop_relay
}

# gst_run NAME SHAPING INDEX: GStreamer with the smallest jitter buffer latency that loses at
# most 0.1 % of the clicks (the largest tried when none does); the choice goes to gst-choice.txt.
gst_run() {
  local name=$1 shaping=$2 index=$3 latency dir result=
  [ -s "$WORK/gst-registry.bin" ] \
    || GST_REGISTRY="$WORK/gst-registry.bin" gst-inspect-1.0 rtpjitterbuffer >/dev/null 2>&1 || true
  for latency in "${GST_LATENCIES_MS[@]}"; do
    dir="$WORK/gst$index-$latency"
    gst_attempt "$name" "$shaping" "$dir" "$latency"
    result="$dir/result.jsonl"
    [ -s "$result" ] && python3 -c '
import json, sys
r = json.loads(open(sys.argv[1]).readline())
sys.exit(0 if "clicks" in r and r["expected"] - r["clicks"] <= 0.001 * r["expected"] else 1)' \
      "$result" && break
  done
  echo "$name: jitter buffer latency $latency ms" >>"$WORK/gst-choice.txt"
  [ -s "$result" ] && cat "$result" >>"$WORK/results.jsonl"
}

# pipewire_runs: the floor and our rows again with PipeWire (pipewire, wireplumber and
# pipewire-pulse of tests/pipewire, private to this run) as the desk's audio server in place of
# PulseAudio. Its graph runs in quanta of 1024 samples (21 ms) or more: without real-time
# priority beside builds that is what it holds. Every row is named "pipewire: ...".
pipewire_runs() {
  # shellcheck source=tests/pipewire/pipewire_server.sh
  source "$ROOT/tests/pipewire/pipewire_server.sh"
  local saved_server=$PULSE_SERVER saved_config=$PULSE_CLIENTCONFIG saved_xdg=$XDG_CONFIG_HOME
  pipewire_start || { note_run "pipewire" "the PipeWire servers did not start"; return 0; }
  export XDG_CONFIG_HOME=$PIPEWIRE_TEST_CONFIG_HOME
  if pactl load-module module-null-sink sink_name=voxtrel_virtual_mic rate=48000 channels=2 \
    sink_properties=device.description="Voxtrel\ Virtual\ Microphone" >/dev/null; then
    RECEIVER_PROGRAM=$DESKTOP
    start_receiver "$WORK/pw-install.log" --report-ms 0 --data-dir "$WORK/pw-desktop-data"
    stop_receiver
    if pactl list short sources | grep -q "	$RECORD_SOURCE	"; then
      WORK_FLOORS="$WORK/pw-floors.jsonl" ROW_PREFIX="pipewire: " floor_runs_into "$WORK/pw-"
      each_case "pipewire: voxtrel" pipewire_our_run
      each_case "pipewire: voxtrel low-latency" pipewire_our_low_latency_run
    else
      note_run "pipewire" "the back end made no $RECORD_SOURCE source (see $WORK/pw-install.log)"
    fi
  else
    note_run "pipewire" "the virtual microphone sink could not be made"
  fi
  pipewire_stop
  export PULSE_SERVER=$saved_server PULSE_CLIENTCONFIG=$saved_config XDG_CONFIG_HOME=$saved_xdg
}
pipewire_our_run() {
  click_run "$1" "$WORK/pw-ours$3" "$2" --data-dir "$WORK/pw-desktop-data"
}
pipewire_our_low_latency_run() {
  click_run "$1" "$WORK/pw-ours-low$3" "$2" --data-dir "$WORK/pw-desktop-data" --low-latency
}

drift_runs() {
  OUR_QUEUE_MS=$(sed -n 's/^ready .*queue_target_ms=\([0-9]*\).*/\1/p' "$WORK/install.log")
  local ppm
  for ppm in +300 -300; do
    DRIFT_PPM=$ppm
    measure_log "run: drift $ppm ppm"
    if wanted low-latency; then
      our_low_latency_run "voxtrel low-latency, drift $ppm ppm" "--clock-ppm $ppm" "drift$ppm"
    fi
    wanted voxtrel && our_run "voxtrel, drift $ppm ppm" "--clock-ppm $ppm" "drift$ppm"
    wanted pipe && pipe_run "TCP pipe into pacat, drift $ppm ppm" "" "drift$ppm"
  done
  DRIFT_PPM=
}

lab_runs() {
  WORK=$1
  trap 'stop_receiver; stop_relay; stop_compile_load; stop_lab_pulse; stop_phone' EXIT
  start_lab_pulse desk desk "$(desk_server_config)"
  start_lab_pulse phone ph1 \
    "load-module module-null-sink sink_name=rtp_out rate=48000 format=s16le channels=1"
  export PULSE_SERVER=${LAB_PULSE_SERVER[desk]}
  export PULSE_CLIENTCONFIG=${LAB_PULSE_DIR[desk]}/client.conf
  # The desktop back end, started once before the floor, makes the one-click microphone
  # (its configuration goes to a private directory).
  export XDG_CONFIG_HOME="$WORK/config"
  mkdir -p "$XDG_CONFIG_HOME"
  RECEIVER_PROGRAM=$DESKTOP
  start_receiver "$WORK/install.log" --report-ms 0 --data-dir "$WORK/desktop-data"
  stop_receiver
  lab_pactl desk list short sources | grep -q "	$RECORD_SOURCE	" \
    || measure_die "the back end made no $RECORD_SOURCE source (see $WORK/install.log)"
  start_compile_load "$LOAD_JOBS"
  sleep 1
  if [ "$SUITE" = drift ]; then
    drift_runs
    uptime >"$WORK/load.txt"
    return 0
  fi
  wanted floor && floor_runs
  wanted voxtrel && each_case voxtrel our_run
  wanted low-latency && each_case "voxtrel low-latency" our_low_latency_run
  wanted tunnel && each_case tunnel tunnel_run
  wanted rtp && each_case RTP rtp_run
  # pacat and GStreamer's sink get the output queue our receiver's stream has.
  OUR_QUEUE_MS=$(sed -n 's/^ready .*queue_target_ms=\([0-9]*\).*/\1/p' "$WORK/install.log")
  wanted pipe && each_case "TCP pipe into pacat" pipe_run
  wanted gstreamer && each_case "gstreamer rtp" gst_run
  wanted pipewire && pipewire_runs
  uptime >"$WORK/load.txt"
}

if in_measure_lab; then
  lab_runs "$MEASURE_LAB_WORK"
  exit 0
fi

measure_check_tools
for tool in "$RELAY" "$PIPE" "$DESKTOP"; do
  [ -x "$tool" ] || measure_die "$tool is missing (build the latency_tools target)"
done
WORK=$(mktemp -d /tmp/voxt-latency.XXXXXX)
measure_in_lab "$MEASURE_DIR/latency.sh" "$WORK"

echo
echo "End-to-end latency, ${SECONDS_PER_RUN}s of clicks every ${PERIOD_MS} ms per run," \
  "$LOAD_JOBS compile jobs beside; $(nproc) cores, load at the end:$(sed 's/.*load average//' "$WORK/load.txt") (logs: $WORK)"
if [ "$SUITE" = drift ]; then
  python3 "$MEASURE_DIR/analyze.py" table --no-floor "$WORK/results.jsonl"
  exit 0
fi
python3 "$MEASURE_DIR/analyze.py" table "$WORK/results.jsonl"
if [ -f "$WORK/floor-choice.txt" ]; then cat "$WORK/floor-choice.txt"; fi
if [ -f "$WORK/gst-choice.txt" ]; then cat "$WORK/gst-choice.txt"; fi
