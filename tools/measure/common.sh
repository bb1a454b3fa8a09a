#!/usr/bin/env bash
# Shared pieces of the measurement scripts; sourced, not run. Expects ROOT (repository) to be
# set.
# shellcheck disable=SC2034 # the variables set here are read by the sourcing scripts

MEASURE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LAB="$ROOT/tests/lab/lab.sh"

# measure_setup USAGE "$@": the script's arguments, the first being the build tree that holds
# the latency_tools target (BUILD; without one, USAGE and exit status 2), and the programs run
# from it. The arguments are kept for measure_in_lab.
measure_setup() {
  local usage=$1
  shift
  [ $# -ge 1 ] || {
    echo "usage: $usage" >&2
    exit 2
  }
  BUILD=$(cd "$1" && pwd)
  MEASURE_ARGS=("$BUILD" "${@:2}")
  RECEIVER="$BUILD/tools/latency/voxt-latency-receiver"
  RECORDER="$BUILD/tools/latency/voxt-latency-recorder"
  # The whole desktop back end without its window, driven as the page drives it; the receiver
  # is the runtimes alone.
  DESKTOP="$BUILD/tools/latency/voxt-latency-desktop"
  # The desktop program itself, run in its browser mode with no page (start_desktop_serve).
  DESKTOP_PROGRAM="$BUILD/apps/desktop/native/src/bin/voxtrel_desktop/voxtrel_desktop"
  TARVIK="$BUILD/apps/desktop/native/src/bin/tarvik/tarvik"
  PHONE="$BUILD/apps/desktop/native/src/bin/voxtrel_phone/voxtrel-phone"
  WAKE_FLOOR="$BUILD/tools/latency/voxt-wake-floor"
  PAIRING_TIMER="$BUILD/tools/latency/voxt-pairing-timer"
}

# measure_in_lab SCRIPT WORK: SCRIPT again, with the same arguments, inside a fresh lab
# (tests/lab/with_lab.sh) and with MEASURE_LAB_WORK naming the run's work directory WORK;
# there in_measure_lab is true and the script runs its measurements.
measure_in_lab() {
  MEASURE_LAB_WORK=$2 "$ROOT/tests/lab/with_lab.sh" "$1" "${MEASURE_ARGS[@]}"
}
in_measure_lab() { [ -n "${MEASURE_LAB_WORK:-}" ] && [ -n "${VOXT_LAB_SCRIPT:-}" ]; }

# measure_audio_server: the private audio server of tests/pulse for this run, stopped at exit;
# the lab's hosts reach it through its unix socket. Its process id is exported as
# MEASURE_AUDIO_SERVER_PID, for the runs that keep its books.
measure_audio_server() {
  # shellcheck source=/dev/null # tests/pulse/pulse_server.sh, checked on its own
  source "$ROOT/tests/pulse/pulse_server.sh"
  trap 'pulse_stop' EXIT
  pulse_start || measure_die "the private audio server did not start"
  export MEASURE_AUDIO_SERVER_PID=$PULSE_TEST_PID
}

# measure_quiet_audio_server: the same, without the silent streams tests/pulse keeps on its
# sinks: they make a new stream start at once, but wake the server 200 times a second, which
# would bury what our programs cost it. With them gone it idles as a desktop's does when
# nothing plays.
measure_quiet_audio_server() {
  measure_audio_server
  pulse_stop_keepers
}

measure_log() { printf '[measure] %s\n' "$*" >&2; }
measure_die() {
  printf '[measure] error: %s\n' "$*" >&2
  exit 1
}

# measure_check_tools: the programs of the latency and soak runs are built, and we are root.
measure_check_tools() { measure_check_programs "$RECEIVER" "$DESKTOP" "$RECORDER" "$PHONE"; }
# measure_check_programs PROGRAM...: these programs are built, and we are root.
measure_check_programs() {
  local tool
  for tool in "$@"; do
    [ -x "$tool" ] || measure_die "$tool is missing (build the latency_tools target)"
  done
  [ "$(id -u)" -eq 0 ] || measure_die "the lab needs root (network namespaces)"
}

# wait_for_line LOGFILE PATTERN PID [SECONDS]: waits up to SECONDS (default 10) for a line of
# LOGFILE that matches PATTERN; false when none comes or PID ends first.
wait_for_line() {
  local logfile=$1 pattern=$2 pid=$3 seconds=${4:-10} _
  for _ in $(seq 1 "$((seconds * 10))"); do
    grep -qs "$pattern" "$logfile" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  # Once more: PID may have written the line just before it ended.
  grep -qs "$pattern" "$logfile"
}

# start_receiver LOGFILE [ARGS...]: the receiver in the lab's desk host, bound to the private
# audio server; sets RECEIVER_PID and waits until it listens. RECEIVER_PROGRAM=$DESKTOP runs
# the desktop back end instead (then XDG_CONFIG_HOME must name a private directory), and
# PAIRING_CODE is set to its code.
start_receiver() {
  local logfile=$1
  shift
  "$LAB" exec desk "${RECEIVER_PROGRAM:-$RECEIVER}" "$@" >"$logfile" 2>"$logfile.err" &
  RECEIVER_PID=$!
  if wait_for_line "$logfile" '^ready ' "$RECEIVER_PID"; then
    PAIRING_CODE=$(sed -n 's/^ready .*pairing_code=\([0-9]*\).*/\1/p' "$logfile")
    return 0
  fi
  cat "$logfile.err" >&2
  measure_die "the receiver did not start"
}

# stop_pid VAR: SIGTERM to the process whose id the variable VAR holds, if any; waits for it
# and clears VAR.
stop_pid() {
  local pid=${!1:-}
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  printf -v "$1" '%s' ''
}

# stop_receiver: the receiver prints its last counters on the way out.
stop_receiver() { stop_pid RECEIVER_PID; }
stop_phone() { stop_pid PHONE_PID; }

# start_desktop_serve LOGFILE HOME: the desktop program in its browser mode on the desk host,
# as a user starts it without a display, and no page opened: its home and XDG directories in
# HOME (made here), no display, no session bus, the private audio server of this run. Sets
# DESKTOP_PID, DESKTOP_HTTP_PORT and DESKTOP_TOKEN once it prints where it serves.
start_desktop_serve() {
  local logfile=$1 home=$2 dir
  for dir in data cache config runtime; do mkdir -p "$home/$dir"; done
  chmod 700 "$home/runtime"
  "$LAB" exec desk env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" \
    XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
    XDG_RUNTIME_DIR="$home/runtime" NO_AT_BRIDGE=1 \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" \
    "$DESKTOP_PROGRAM" --serve </dev/null >"$logfile" 2>&1 &
  DESKTOP_PID=$!
  wait_for_line "$logfile" 'Voxtrel is serving on http://' "$DESKTOP_PID" 30 || {
    cat "$logfile" >&2
    measure_die "voxtrel_desktop --serve did not start"
  }
  local url
  url=$(sed -n 's|.*Voxtrel is serving on http://127\.0\.0\.1:\([0-9]*\)/#token=\([0-9a-f]*\).*|\1 \2|p' "$logfile")
  read -r DESKTOP_HTTP_PORT DESKTOP_TOKEN <<<"$url"
  [ -n "${DESKTOP_TOKEN:-}" ] || measure_die "no address in voxtrel_desktop's line (see $logfile)"
}
stop_desktop() { stop_pid DESKTOP_PID; }

# desktop_invoke COMMAND [JSON]: one call of the desktop program's command API (docs/BRIDGE.md),
# from the desk host's loopback; prints the answer's JSON, fails on any status but 200.
desktop_invoke() {
  local body='{}'
  [ $# -ge 2 ] && body=$2
  "$LAB" exec desk python3 -c '
import sys, urllib.request
port, token, command, body = sys.argv[1:5]
# No proxy, whatever the environment says: the call stays on the desk host.
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
request = urllib.request.Request(
    "http://127.0.0.1:%s/api/invoke/%s" % (port, command), data=body.encode(), method="POST",
    headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
with opener.open(request, timeout=30) as answer:
    sys.stdout.write(answer.read().decode())
' "$DESKTOP_HTTP_PORT" "$DESKTOP_TOKEN" "$1" "$body"
}

# json_field KEY: the value of KEY in the JSON object on standard input.
json_field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

# Books of a running process. cpu_ns PID: the CPU time of all its threads, those that have
# ended included (utime+stime of /proc/PID/stat, which the kernel scales to its exact run
# time, so the sum is exact to one clock tick), in nanoseconds; empty when it is gone.
# status_kib PID KEY: a /proc/PID/status figure (VmRSS, VmHWM) in KiB.
CLOCK_TICKS_PER_SECOND=$(getconf CLK_TCK)
cpu_ns() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) } # comm may hold spaces; fields from "state" on
  # %.0f, not %d: mawk's %d stops at 2^31 - 1, a little over 2 s of CPU.
  awk -v hz="$CLOCK_TICKS_PER_SECOND" '{ printf "%.0f", ($12 + $13) * 1e9 / hz }' <<<"$stat"
}

# A clock tick is 10 ms: over a 20 s window that is 0.05 points, a quarter of what a 10 ms
# wake-up loop spends here, too coarse to set one against the other. The scheduler keeps each
# live thread's run time in nanoseconds (/proc/PID/task/TID/schedstat: run time, time waiting
# to run, time slices).
# cpu_sample PID: one line, "TICKS_NS TID:RUN_NS:SLICES:NAME ..." (cpu_ns, then each live
# thread); empty when the process is gone.
cpu_sample() {
  local pid=$1 ticks task run wait slices name line
  ticks=$(cpu_ns "$pid")
  [ -n "$ticks" ] || return 0
  line=$ticks
  for task in /proc/"$pid"/task/*; do
    read -r run wait slices 2>/dev/null <"$task/schedstat" || continue
    name=$(tr -c 'A-Za-z0-9_.\n-' '_' <"$task/comm" 2>/dev/null) || name=unknown
    line+=" ${task##*/}:$run:$slices:$name"
  done
  printf '%s\n' "$line"
}
# cpu_spent_ns SAMPLE0 SAMPLE1: the CPU time spent between two samples of one process, in ns.
# Exact when every thread of the first is still there in the second and the clock-tick books
# agree within two ticks (no thread started and ended between them); the clock-tick figure
# otherwise. Empty when a sample is.
cpu_spent_ns() {
  [ -n "$1" ] && [ -n "$2" ] || return 0
  awk -v s0="$1" -v s1="$2" -v tick="$((1000000000 / CLOCK_TICKS_PER_SECOND))" 'BEGIN {
    n0 = split(s0, a0, " "); n1 = split(s1, a1, " ")
    for (i = 2; i <= n1; i++) { split(a1[i], f, ":"); run1[f[1]] = f[2] }
    exact = 0; whole = 1
    for (i = 2; i <= n0; i++) {
      split(a0[i], f, ":")
      if (!(f[1] in run1)) whole = 0
      run0[f[1]] = f[2]
    }
    for (t in run1) exact += run1[t] - ((t in run0) ? run0[t] : 0)
    ticks = a1[1] - a0[1]
    if (!whole || ticks - exact > 2 * tick) printf "%.0f", ticks; else printf "%.0f", exact
  }'
}
# thread_shares SAMPLE0 SAMPLE1 SECONDS: each thread of the second sample with the CPU it spent
# and the time slices it ran between the two (a slice begins with each wake-up), the largest
# first: "NAME 0.123 % 99/s, ...".
thread_shares() {
  awk -v s0="$1" -v s1="$2" -v secs="$3" 'BEGIN {
    n0 = split(s0, a0, " "); n1 = split(s1, a1, " ")
    for (i = 2; i <= n0; i++) { split(a0[i], f, ":"); run0[f[1]] = f[2]; sl0[f[1]] = f[3] }
    for (i = 2; i <= n1; i++) {
      split(a1[i], f, ":")
      share = 100 * (f[2] - ((f[1] in run0) ? run0[f[1]] : 0)) / 1e9 / secs
      rate = (f[3] - ((f[1] in sl0) ? sl0[f[1]] : 0)) / secs
      if (share >= 0.005 || rate >= 0.5) printf "%.3f\t%s %.3f %% %.0f/s\n", share, f[4], share, rate
    }
  }' | sort -t "$(printf '\t')" -k1,1gr | awk -F '\t' '{ printf "%s%s", (NR > 1 ? ", " : ""), $2 }'
}
status_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
now_s() { date +%s.%N; }

# start_phone LOGFILE DATADIR ARGS...: voxtrel-phone streaming from ph1 to the desk host
# (with PAIRING_CODE when the receiver has one); sets PHONE_PID.
start_phone() {
  local logfile=$1 datadir=$2
  shift 2
  mkdir -p "$datadir"
  local -a code=()
  [ -n "${PAIRING_CODE:-}" ] && code=(--code "$PAIRING_CODE")
  "$LAB" exec ph1 "$PHONE" --data-dir "$datadir" --name measure-phone stream \
    --address "$VOXT_LAB_IP_DESK" "${code[@]}" --no-stdin "$@" </dev/null >"$logfile" 2>&1 &
  PHONE_PID=$!
}

# The runs below expect WORK (the run's work directory), SECONDS_PER_RUN and PERIOD_MS; each
# appends its figures to WORK/results.jsonl.

# record_run DIR SECONDS PERIOD_MS [RECORDER ARGS...]: records RECORD_SOURCE (default: the
# virtual microphone sink's monitor) for one run in the background; sets RECORDER_PID.
record_run() {
  local dir=$1 seconds=$2 period=$3
  shift 3
  mkdir -p "$dir"
  local -a source=()
  [ -n "${RECORD_SOURCE:-}" ] && source=(--source "$RECORD_SOURCE")
  "$RECORDER" "${source[@]}" --seconds "$seconds" --period-ms "$period" "$@" \
    >"$dir/onsets.txt" 2>"$dir/recorder.err" &
  RECORDER_PID=$!
}

# analyze_run NAME DIR START_MS PERIOD_MS [RECEIVER_LOG]: SECONDS_PER_RUN of clicks.
# OUTPUT_UNDERFLOWS: how often the output stream ran dry, for a peer whose player counts it.
# With DRIFT_PPM set the sender's clock ran that many ppm fast: its clicks came that much more
# often, and the minutes are analysed one by one.
analyze_run() {
  local name=$1 dir=$2 start=$3 period=$4
  local -a extra=()
  [ -n "${5:-}" ] && extra=(--receiver-log "$5")
  local sent_period=$period
  [ -n "${STALL_EVERY_MS:-}" ] && extra+=(--stall-every-ms "$STALL_EVERY_MS")
  [ -n "${OUTPUT_UNDERFLOWS:-}" ] && extra+=(--output-underflows "$OUTPUT_UNDERFLOWS")
  if [ -n "${DRIFT_PPM:-}" ]; then
    sent_period=$(python3 -c "import sys; print(float(sys.argv[1]) * (1 - float(sys.argv[2]) * 1e-6))" \
      "$period" "$DRIFT_PPM")
    extra+=(--drift)
  fi
  python3 "$MEASURE_DIR/analyze.py" clicks --name "$name" --start-ms "$start" \
    --period-ms "$sent_period" --expected "$(((SECONDS_PER_RUN * 1000 - 1) / period + 1))" \
    --onsets "$dir/onsets.txt" --results "${RESULTS_FILE:-$WORK/results.jsonl}" "${extra[@]}"
}

# click_run NAME DIR SHAPING RECEIVER_ARGS...: voxtrel-phone's click train (every PERIOD_MS for
# SECONDS_PER_RUN, shaped by the options SHAPING) from ph1 to a receiver started on desk with
# RECEIVER_ARGS, recorded and analysed.
click_run() {
  local name=$1 dir=$2 shaping=$3
  shift 3
  mkdir -p "$dir"
  start_receiver "$dir/receiver.log" --report-ms 1000 "$@"
  record_run "$dir" "$((SECONDS_PER_RUN + 4))" "$PERIOD_MS"
  sleep 0.5
  # shellcheck disable=SC2086 # the shaping options are words
  start_phone "$dir/phone.log" "$WORK/phone-data" --source clicks --click-period-ms "$PERIOD_MS" \
    --click-ms 1 --duration "$SECONDS_PER_RUN" $shaping
  local phone_status=0
  wait "$PHONE_PID" || phone_status=$?
  PHONE_PID=
  wait "$RECORDER_PID" || measure_die "the recorder failed: $(cat "$dir/recorder.err")"
  stop_receiver
  [ "$phone_status" -eq 0 ] || measure_die "voxtrel-phone failed ($phone_status): $(cat "$dir/phone.log")"
  local start
  start=$(sed -n 's/^first_frame start_ms=//p' "$dir/receiver.log")
  [ -n "$start" ] || measure_die "the receiver saw no frame (see $dir)"
  # The phone's own stalls keep step with the click train (the relay's of the peers do not).
  local stall_every=
  [[ $shaping =~ --stall-every-ms\ ([0-9]+) ]] && stall_every=${BASH_REMATCH[1]}
  STALL_EVERY_MS=$stall_every analyze_run "$name" "$dir" "$start" "$PERIOD_MS" "$dir/receiver.log"
}

# last_counter LOGFILE KEY: the value of KEY in the receiver's last counters line.
last_counter() {
  grep '^counters ' "$1" | tail -n 1 | tr ' ' '\n' | sed -n "s/^$2=//p"
}

# start_compile_load N: N compile jobs in a loop beside the measurement (real C++ builds of
# heavy standard and JSON headers, the load a developer's machine sees); sets LOAD_PIDS.
# stop_compile_load ends them.
LOAD_PIDS=()
start_compile_load() {
  local jobs=${1:-0} i
  for ((i = 0; i < jobs; i++)); do
    (
      trap 'exit 0' TERM
      while :; do
        printf '#include <nlohmann/json.hpp>\n#include <regex>\n#include <ranges>\n#include <format>\nint f() { std::regex r("a+b"); return std::regex_match("aab", r) + nlohmann::json::parse("[1]").size(); }\n' |
          g++ -std=c++23 -O2 -x c++ - -c -o /dev/null 2>/dev/null || true
      done
    ) 2>/dev/null &
    LOAD_PIDS+=($!)
  done
}
stop_compile_load() {
  local pid
  for pid in "${LOAD_PIDS[@]}"; do
    pkill -TERM -P "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  LOAD_PIDS=()
}

# Audio servers inside lab hosts, for the peers that speak PulseAudio's own network protocols.
# start_lab_pulse NAME HOST CONFIG: a private server in HOST's namespace with a unix socket
# (reachable from every namespace), CONFIG's extra lines, and a silent keeper stream on each
# null sink named in CONFIG (see tests/pulse/pulse_server.sh for why). Sets
# LAB_PULSE_SERVER[NAME] to the server's address for -s / PULSE_SERVER.
# With VOXT_AUDIO_RT=1 the servers run their I/O threads with real-time scheduling (as desktop
# servers do through RealtimeKit; root may do it here), else as plain threads.
lab_pulse_priority() {
  if [ "${VOXT_AUDIO_RT:-0}" = 1 ]; then
    echo "--realtime=true --high-priority=true"
  else
    echo "--realtime=false --high-priority=false"
  fi
}
# lab_pulse_scheduling NAME: the scheduling classes of the server's threads ("TS", "RR", …).
lab_pulse_scheduling() {
  ps -L -o cls= -p "${LAB_PULSE_PID[$1]}" 2>/dev/null | sort | uniq -c | tr -s ' \n' ' '
}
declare -A LAB_PULSE_SERVER=() LAB_PULSE_DIR=() LAB_PULSE_PID=()
LAB_PULSE_KEEPERS=()
start_lab_pulse() {
  local name=$1 host=$2 config=$3 dir
  dir=$(mktemp -d "/tmp/voxt-pulse-$name.XXXXXX")
  chmod 700 "$dir"
  mkdir -p "$dir/runtime" "$dir/home" "$dir/state"
  chmod 700 "$dir/runtime"
  printf '.fail\nload-module module-native-protocol-unix socket=%s auth-anonymous=1\n%s\n' \
    "$dir/native" "$config" >"$dir/server.pa"
  printf 'autospawn = no\n' >"$dir/client.conf"
  "$LAB" exec "$host" env HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" \
    PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
    XDG_CONFIG_HOME="$dir/home/.config" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-dbus" \
    pulseaudio --system=false --daemonize=no --use-pid-file=false --disallow-exit \
    --disallow-module-loading=false --exit-idle-time=-1 $(lab_pulse_priority) \
    --log-target=stderr --log-level=warning -n --file="$dir/server.pa" 2>"$dir/server.log" &
  LAB_PULSE_PID[$name]=$!
  LAB_PULSE_DIR[$name]=$dir
  LAB_PULSE_SERVER[$name]="unix:$dir/native"
  local _ sink rate
  for _ in $(seq 1 100); do
    PULSE_CLIENTCONFIG="$dir/client.conf" pactl -s "unix:$dir/native" info >/dev/null 2>&1 && break
    sleep 0.1
  done
  PULSE_CLIENTCONFIG="$dir/client.conf" pactl -s "unix:$dir/native" info >/dev/null 2>&1 || {
    cat "$dir/server.log" >&2
    measure_die "the audio server $name did not start"
  }
  while read -r sink rate; do
    PULSE_CLIENTCONFIG="$dir/client.conf" pacat -s "unix:$dir/native" --playback --raw \
      --format=s16le --rate="$rate" --channels=2 --latency-msec=10 --client-name=voxt-keeper \
      -d "$sink" /dev/zero >/dev/null 2>&1 &
    LAB_PULSE_KEEPERS+=($!)
  done < <(sed -n 's/.*module-null-sink sink_name=\([^ ]*\) rate=\([0-9]*\).*/\1 \2/p' <<<"$config")
  sleep 0.5
}

# lab_pactl NAME ARGS...: pactl against a lab server.
lab_pactl() {
  local name=$1
  shift
  PULSE_CLIENTCONFIG="${LAB_PULSE_DIR[$name]}/client.conf" pactl -s "${LAB_PULSE_SERVER[$name]}" "$@"
}

stop_lab_pulse() {
  local pid name
  for pid in "${LAB_PULSE_KEEPERS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  LAB_PULSE_KEEPERS=()
  for name in "${!LAB_PULSE_PID[@]}"; do
    kill "${LAB_PULSE_PID[$name]}" 2>/dev/null || true
    wait "${LAB_PULSE_PID[$name]}" 2>/dev/null || true
    rm -rf "${LAB_PULSE_DIR[$name]}"
  done
  LAB_PULSE_PID=()
  LAB_PULSE_DIR=()
  LAB_PULSE_SERVER=()
}
