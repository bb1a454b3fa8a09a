#!/usr/bin/env bash
# A private PipeWire for the audio tests: Debian's pipewire, wireplumber and pipewire-pulse, the
# way a current Linux desktop runs them, but all of a test run's own. Source this file, then:
#   pipewire_start    starts the three servers and a session bus, exports PULSE_SERVER
#   pipewire_restart  stops the servers and starts them again on the same configuration and
#                     state, as a new log-in would
#   pipewire_stop     stops everything it started and removes its files
# Libpulse clients (pactl, parec, our programs) reach pipewire-pulse through PULSE_SERVER.
# PIPEWIRE_TEST_CONFIG_HOME is the servers' $XDG_CONFIG_HOME: a program that writes the user's
# server configuration must be given it as its own XDG_CONFIG_HOME.
# No hardware is needed: a null sink "Speakers" (speakers) is the default sink, so streams play.
# Nothing touches the machine's own audio servers or buses: runtime, configuration and state
# directories are under one temporary directory, the session bus is private and the system bus
# address leads nowhere.

PIPEWIRE_TEST_DIR=""
PIPEWIRE_TEST_CONFIG_HOME=""
PIPEWIRE_BUS_PID=""
PIPEWIRE_SERVER_PIDS=()

# pipewire_env: the servers' environment, one NAME=VALUE a line (for `env`).
pipewire_env() {
  local dir=$PIPEWIRE_TEST_DIR
  printf '%s\n' "HOME=$dir/home" "XDG_RUNTIME_DIR=$dir/runtime" "XDG_CONFIG_HOME=$dir/config" \
    "XDG_STATE_HOME=$dir/state" "XDG_DATA_HOME=$dir/data" "XDG_CACHE_HOME=$dir/cache" \
    "PIPEWIRE_RUNTIME_DIR=$dir/runtime" "PULSE_RUNTIME_PATH=$dir/runtime/pulse" \
    "DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus" \
    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/no-system-bus"
}

# pipewire_write_config DIR: the test's own additions to Debian's configuration.
pipewire_write_config() {
  local dir=$1
  mkdir -p "$dir/config/pipewire/pipewire.conf.d" "$dir/config/wireplumber/main.lua.d" \
    "$dir/config/wireplumber/bluetooth.lua.d"
  # The sink streams play to when nobody names one. The graph's period stays at 21 ms or more,
  # what pipewire-pulse chooses in a virtual machine: the servers run without real-time
  # priority beside builds on two cores, where the 5 ms a low-latency stream asks for would
  # make every node miss its turn again and again.
  cat >"$dir/config/pipewire/pipewire.conf.d/voxt-test.conf" <<'CONF'
context.properties = {
  default.clock.min-quantum = 1024
}
context.objects = [
  { factory = adapter
    args = {
      factory.name = support.null-audio-sink
      node.name = speakers
      node.description = Speakers
      media.class = Audio/Sink
      audio.position = [ FL FR ]
    }
  }
]
CONF
  # The session manager keeps away from the machine's sound cards, cameras and Bluetooth.
  printf '%s\n' 'alsa_monitor.enabled = false' 'v4l2_monitor.enabled = false' \
    'libcamera_monitor.enabled = false' >"$dir/config/wireplumber/main.lua.d/51-voxt-test.lua"
  printf '%s\n' 'bluez_monitor.enabled = false' \
    >"$dir/config/wireplumber/bluetooth.lua.d/51-voxt-test.lua"
  # A session bus that serves only these servers and their clients, and starts no services.
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
}

# pipewire_run NAME: one server in the background with the private environment, its log in
# DIR/NAME.log. Root could give the servers' threads real-time priority and a raised nice level
# on a machine shared with builds: without CAP_SYS_NICE they stay ordinary.
pipewire_run() {
  local name=$1
  (
    unset PIPEWIRE_REMOTE PULSE_SERVER PULSE_CLIENTCONFIG DISPLAY WAYLAND_DISPLAY
    mapfile -t vars < <(pipewire_env)
    export "${vars[@]}"
    exec setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice "$name"
  ) </dev/null >>"$PIPEWIRE_TEST_DIR/$name.log" 2>&1 &
  PIPEWIRE_SERVER_PIDS+=($!)
}

# pipewire_wait_ready: until pipewire-pulse answers as PipeWire's, the sink "speakers" exists and
# the session manager has made it the default (so it also links streams).
pipewire_wait_ready() {
  local i info pid
  for i in $(seq 1 150); do
    info=$(pactl info 2>/dev/null)
    if grep -q '^Server Name: PulseAudio (on PipeWire' <<<"$info" &&
      grep -qx 'Default Sink: speakers' <<<"$info"; then
      return 0
    fi
    for pid in "${PIPEWIRE_SERVER_PIDS[@]}"; do
      kill -0 "$pid" 2>/dev/null || return 1
    done
    sleep 0.1
  done
  return 1
}

pipewire_start_servers() {
  pipewire_run pipewire
  # The session manager and the pulse server connect to pipewire's socket.
  local i
  for i in $(seq 1 50); do
    [ -S "$PIPEWIRE_TEST_DIR/runtime/pipewire-0" ] && break
    sleep 0.1
  done
  pipewire_run wireplumber
  pipewire_run pipewire-pulse
  pipewire_wait_ready
}

# pipewire_end PID: SIGTERM, up to 5 s to finish, then SIGKILL.
pipewire_end() {
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  # Callers may run with errexit: a process already gone is not a failure.
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# pipewire_stop_servers: the pulse server first (its clients' streams end), pipewire last.
pipewire_stop_servers() {
  local i
  for ((i = ${#PIPEWIRE_SERVER_PIDS[@]} - 1; i >= 0; i--)); do
    pipewire_end "${PIPEWIRE_SERVER_PIDS[$i]}"
  done
  PIPEWIRE_SERVER_PIDS=()
}

pipewire_failed() {
  echo "pipewire: $1; the servers' logs:" >&2
  local log
  for log in "$PIPEWIRE_TEST_DIR"/*.log; do
    [ -f "$log" ] && { echo "--- ${log##*/}" >&2; tail -n 40 "$log" >&2; }
  done
  pipewire_stop
  return 1
}

pipewire_start() {
  local tool
  for tool in pipewire wireplumber pipewire-pulse dbus-daemon pactl setpriv; do
    command -v "$tool" >/dev/null ||
      { echo "pipewire_start: $tool is not installed" >&2; return 1; }
  done
  PIPEWIRE_TEST_DIR=$(mktemp -d /tmp/voxt-pipewire.XXXXXX) || return 1
  chmod 700 "$PIPEWIRE_TEST_DIR"
  mkdir -p "$PIPEWIRE_TEST_DIR"/{runtime,home,config,state,data,cache}
  chmod 700 "$PIPEWIRE_TEST_DIR/runtime"
  PIPEWIRE_TEST_CONFIG_HOME="$PIPEWIRE_TEST_DIR/config"
  pipewire_write_config "$PIPEWIRE_TEST_DIR"

  local bus
  bus=$(dbus-daemon --config-file="$PIPEWIRE_TEST_DIR/bus.conf" --fork --nopidfile \
    --print-pid=1 2>"$PIPEWIRE_TEST_DIR/dbus.log") ||
    { pipewire_failed "no session bus"; return 1; }
  PIPEWIRE_BUS_PID=$bus

  export PULSE_SERVER="unix:$PIPEWIRE_TEST_DIR/runtime/pulse/native"
  # Libpulse clients must not try to spawn or find a server of their own.
  export PULSE_CLIENTCONFIG="$PIPEWIRE_TEST_DIR/client.conf"
  printf 'autospawn = no\n' >"$PULSE_CLIENTCONFIG"
  export PIPEWIRE_TEST_CONFIG_HOME

  pipewire_start_servers || { pipewire_failed "the servers did not come up"; return 1; }
}

pipewire_restart() {
  [ -n "$PIPEWIRE_TEST_DIR" ] || { echo "pipewire_restart: not started" >&2; return 1; }
  pipewire_stop_servers
  # A stale socket would let a client think the new pulse server is up.
  rm -f "$PIPEWIRE_TEST_DIR/runtime/pulse/native"
  pipewire_start_servers || { pipewire_failed "the servers did not come back"; return 1; }
}

pipewire_stop() {
  pipewire_stop_servers
  # The bus daemon forked away: not our child, but its pid is known.
  [ -n "$PIPEWIRE_BUS_PID" ] && pipewire_end "$PIPEWIRE_BUS_PID"
  PIPEWIRE_BUS_PID=""
  [ -n "$PIPEWIRE_TEST_DIR" ] && rm -rf "$PIPEWIRE_TEST_DIR"
  PIPEWIRE_TEST_DIR=""
  PIPEWIRE_TEST_CONFIG_HOME=""
  unset PULSE_SERVER PULSE_CLIENTCONFIG
  return 0
}
