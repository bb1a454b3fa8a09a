#!/usr/bin/env bash
# A private PulseAudio server for the audio tests. Source this file, then:
#   pulse_start   starts the server with two null sinks and exports PULSE_SERVER
#   pulse_stop    stops it and removes its files
# Sinks: "Speakers" (the default, 44.1 kHz s16) and "Voxtrel Virtual Microphone"
# (voxtrel_virtual_mic, 48 kHz float) whose monitor source plays the part of the microphone.
# Everything lives in one temporary directory; the server listens on a unix socket there,
# which also works from inside private network namespaces.

PULSE_TEST_DIR=""
PULSE_TEST_PID=""
PULSE_KEEPER_PIDS=()

# pulse_run_server DIR: a private server in the background with the module list DIR/server.pa,
# its home, runtime and state directories inside DIR and its log in DIR/server.log; sets
# PULSE_RUN_PID. Root runs the daemon as a per-user instance on purpose: a system instance would
# drop privileges to a "pulse" user and ignore our socket path and module list. The daemon then
# only warns; the environment keeps it away from the real user's runtime and state dirs.
pulse_run_server() {
  local dir=$1
  mkdir -p "$dir/runtime" "$dir/home" "$dir/state"
  chmod 700 "$dir/runtime"
  (
    export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime"
    export PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state"
    export XDG_CONFIG_HOME="$dir/home/.config"
    # A bus address that leads nowhere: no session bus, and no attempt to autolaunch one.
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-dbus"
    unset PULSE_SERVER
    exec pulseaudio --system=false --daemonize=no --use-pid-file=false --disallow-exit \
      --disallow-module-loading=false --exit-idle-time=-1 --realtime=false \
      --high-priority=false --log-target=stderr --log-level=warning -n \
      --file="$dir/server.pa" 2>"$dir/server.log"
  ) &
  PULSE_RUN_PID=$!
}

pulse_start() {
  command -v pulseaudio >/dev/null || { echo "pulse_start: pulseaudio is not installed" >&2; return 1; }
  PULSE_TEST_DIR=$(mktemp -d /tmp/voxt-pulse.XXXXXX) || return 1
  chmod 700 "$PULSE_TEST_DIR"
  mkdir -p "$PULSE_TEST_DIR/runtime" "$PULSE_TEST_DIR/home" "$PULSE_TEST_DIR/state"
  chmod 700 "$PULSE_TEST_DIR/runtime"
  local socket="$PULSE_TEST_DIR/native"

  cat >"$PULSE_TEST_DIR/server.pa" <<PA
.fail
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
load-module module-null-sink sink_name=speakers rate=44100 format=s16le channels=2 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=voxtrel_virtual_mic rate=48000 format=float32le channels=2 sink_properties=device.description="Voxtrel\ Virtual\ Microphone"
set-default-sink speakers
PA
  pulse_run_server "$PULSE_TEST_DIR"
  PULSE_TEST_PID=$PULSE_RUN_PID

  export PULSE_SERVER="unix:$socket"
  # libpulse clients must not try to spawn or find a server of their own.
  export PULSE_CLIENTCONFIG="$PULSE_TEST_DIR/client.conf"
  printf 'autospawn = no\n' >"$PULSE_TEST_DIR/client.conf"

  local i up=0
  for i in $(seq 1 100); do
    if pactl info >/dev/null 2>&1 && pactl list short sinks 2>/dev/null | grep -q voxtrel_virtual_mic; then
      up=1
      break
    fi
    if ! kill -0 "$PULSE_TEST_PID" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  # A null sink with no stream renders in 2-second blocks and serves a newly connected stream
  # only when its current block ends. A silent 10 ms stream on each sink keeps the blocks
  # short for the whole run, so streams start at once, as on a real device. Each keeper runs
  # at its sink's own rate: an idle sink would otherwise switch to the first stream's rate.
  if [ "$up" -eq 1 ]; then
    local keeper
    for keeper in speakers:44100 voxtrel_virtual_mic:48000; do
      pacat --playback --raw --format=s16le --rate="${keeper#*:}" --channels=2 --latency-msec=10 \
        --client-name=voxt-test-keeper -d "${keeper%%:*}" /dev/zero >/dev/null 2>&1 &
      PULSE_KEEPER_PIDS+=($!)
    done
    for i in $(seq 1 50); do
      if ! pactl list sinks | awk '/^\tLatency:/ { if ($2 > 100000) slow = 1 } END { exit slow }'; then
        sleep 0.1
        continue
      fi
      return 0
    done
  fi
  echo "pulse_start: the test audio server did not come up; its log:" >&2
  cat "$PULSE_TEST_DIR/server.log" >&2 2>/dev/null
  pulse_stop
  return 1
}

# pulse_stop_keepers: ends the silent streams that keep the sinks running.
pulse_stop_keepers() {
  local pid
  for pid in "${PULSE_KEEPER_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  PULSE_KEEPER_PIDS=()
}

pulse_stop() {
  pulse_stop_keepers
  if [ -n "$PULSE_TEST_PID" ]; then
    kill "$PULSE_TEST_PID" 2>/dev/null || true
    local i
    for i in $(seq 1 50); do
      kill -0 "$PULSE_TEST_PID" 2>/dev/null || break
      sleep 0.1
    done
    # Callers may run with errexit: a server already gone is not a failure.
    kill -9 "$PULSE_TEST_PID" 2>/dev/null || true
    wait "$PULSE_TEST_PID" 2>/dev/null || true
  fi
  [ -n "$PULSE_TEST_DIR" ] && rm -rf "$PULSE_TEST_DIR"
  PULSE_TEST_PID=""
  PULSE_TEST_DIR=""
  unset PULSE_SERVER PULSE_CLIENTCONFIG
  return 0
}
