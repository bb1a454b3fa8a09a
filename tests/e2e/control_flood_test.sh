#!/usr/bin/env bash
# A hostile host on the LAN streams garbage lines (`x\n`) at the control port of
# `voxtrel_desktop --serve` (no page open) and of tarvik, reconnecting each time it is closed:
# at least 20 MiB, and for at least 5 s so that the log's rate is measured over whole seconds.
# The bounds of such an attack: resident memory grows by at most 4 MiB, the log gets a few lines
# a second, the desktop's page calls are answered within 500 ms while the flood runs, a phone
# pairs right after it, and SIGTERM ends the program within 3 s even mid-flood. The measured
# figures are printed (docs/SECURITY.md quotes them).
#
# Usage: control_flood_test.sh TARVIK VOXTREL_DESKTOP   (as root, through with_lab.sh)
set -uo pipefail
TARVIK=$1
DESKTOP=$2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
FLOOD="$HERE/control_flood.py"
LAB=${VOXT_LAB_SCRIPT:?run through tests/lab/with_lab.sh}
DESK=$VOXT_LAB_IP_DESK
WORK=$(mktemp -d)
FLOOD_BYTES=$((20 * 1024 * 1024))
FLOOD_SECONDS=5
# The bounds.
MAX_GROWTH_KIB=4096
MAX_LINES_PER_SECOND=5
MAX_CALL_MS=500
MAX_STOP_MS=3000
cleanup() {
  local pids
  pids=$(jobs -p)
  # shellcheck disable=SC2086 # one word per process
  [ -n "$pids" ] && kill $pids 2>/dev/null
  wait 2>/dev/null
  [ -n "${PULSE_TEST_DIR:-}" ] && pulse_stop
  rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source=tests/e2e/checks.sh
source "$HERE/checks.sh"
# The programs play what a phone sends into an audio server: a private one when the test run
# has none.
if [ -z "${PULSE_SERVER:-}" ]; then
  # shellcheck source=/dev/null
  source "$ROOT/tests/pulse/pulse_server.sh"
  pulse_start || { echo "could not start the test audio server"; exit 1; }
fi

ms() { date +%s%3N; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; } # field KEY LINE

# start_target NAME: the program on the desk host, its log in $WORK/NAME.log; sets PID (and
# for the desktop HTTP_PORT, TOKEN and CODE).
start_target() {
  local name=$1 home="$WORK/home-$1" dir
  if [ "$name" = desktop ]; then
    for dir in data cache config runtime; do mkdir -p "$home/$dir"; done
    chmod 700 "$home/runtime"
    "$LAB" exec desk env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" \
      XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
      XDG_RUNTIME_DIR="$home/runtime" NO_AT_BRIDGE=1 \
      DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" \
      "$DESKTOP" --serve </dev/null >"$WORK/$name.log" 2>&1 &
    PID=$!
    wait_for "$WORK/$name.log" 'Voxtrel is serving on http://' 30 || return 1
    local url
    url=$(sed -n 's|.*serving on http://127\.0\.0\.1:\([0-9]*\)/#token=\([0-9a-f]*\).*|\1 \2|p' \
      "$WORK/$name.log")
    read -r HTTP_PORT TOKEN <<<"$url"
    local info
    info=$("$LAB" exec desk python3 - "$HTTP_PORT" "$TOKEN" <<'PY'
import http.client, json, sys
connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=5)
connection.request("POST", "/api/invoke/get_connection_info", b"{}",
                   {"Authorization": "Bearer " + sys.argv[2], "Content-Type": "application/json"})
info = json.loads(connection.getresponse().read())
print(info["controlPort"], info["pairingCode"])
PY
    ) || return 1
    read -r PORT CODE <<<"$info"
  else
    "$LAB" exec desk "$TARVIK" </dev/null >"$WORK/$name.log" 2>&1 &
    PID=$!
    wait_for "$WORK/$name.log" 'listening on UDP 38217' 10 || return 1
    PORT=$(sed -n 's/.*listening on UDP [0-9]* \/ TCP \([0-9]*\) .*/\1/p' "$WORK/$name.log")
    CODE=
  fi
}

# flood_case NAME: one program, started, flooded, checked and stopped.
flood_case() {
  local name=$1
  echo "== $name: garbage lines from an unpaired host, 20 MiB and $FLOOD_SECONDS s at least"
  start_target "$name" || {
    bad "$name started"
    cat "$WORK/$name.log"
    return
  }
  sleep 1 # start-up's own allocations and lines are over
  local before_kib peak_kib=0 kib lines_before
  before_kib=$(rss_kib "$PID")
  lines_before=$(wc -l <"$WORK/$name.log")

  local stop_calls="$WORK/$name.stop-calls" calls_pid=
  if [ "$name" = desktop ]; then
    "$LAB" exec desk python3 -u "$FLOOD" calls "$HTTP_PORT" "$TOKEN" --stop-file "$stop_calls" \
      >"$WORK/$name.calls" 2>&1 &
    calls_pid=$!
    sleep 0.3
  fi
  "$LAB" exec ph1 python3 -u "$FLOOD" flood "$DESK" --port "$PORT" --bytes "$FLOOD_BYTES" \
    --min-seconds "$FLOOD_SECONDS" >"$WORK/$name.flood" 2>&1 &
  local flood_pid=$!
  # The peak while the flood runs, sampled every 50 ms.
  while kill -0 "$flood_pid" 2>/dev/null; do
    kib=$(rss_kib "$PID")
    [ "${kib:-0}" -gt "$peak_kib" ] && peak_kib=$kib
    sleep 0.05
  done
  wait "$flood_pid"
  local flood_status=$?
  # Summaries of the flood's last second are written when it is over.
  sleep 1.2
  local lines after_kib
  lines=$(($(wc -l <"$WORK/$name.log") - lines_before))
  after_kib=$(rss_kib "$PID")
  # Over the flood's own time (from its first connection to its last byte) and the second
  # after it that its summaries take.
  local flood_line seconds_ms
  flood_line=$(cat "$WORK/$name.flood")
  seconds_ms=$(awk -v s="$(field seconds "$flood_line")" 'BEGIN { printf "%d", s * 1000 + 1200 }')
  local per_second
  per_second=$(awk -v n="$lines" -v t="$seconds_ms" 'BEGIN { printf "%.1f", n * 1000 / t }')
  expect "the flood was sent: $flood_line" test "$flood_status" -eq 0
  echo "   figures: resident ${before_kib} KiB -> ${after_kib} KiB (growth $((after_kib - before_kib)) KiB, peak growth $((peak_kib - before_kib)) KiB)"
  echo "   figures: $lines log lines in $((seconds_ms)) ms (flood and 1.2 s after): $per_second a second"
  expect "resident growth $((after_kib - before_kib)) KiB <= $MAX_GROWTH_KIB KiB" \
    test $((after_kib - before_kib)) -le "$MAX_GROWTH_KIB"
  expect "peak resident growth during the flood $((peak_kib - before_kib)) KiB <= $MAX_GROWTH_KIB KiB" \
    test $((peak_kib - before_kib)) -le "$MAX_GROWTH_KIB"
  expect "log lines a second $per_second <= $MAX_LINES_PER_SECOND" \
    awk -v r="$per_second" -v m="$MAX_LINES_PER_SECOND" 'BEGIN { exit !(r <= m) }'
  expect "the closes are summed up with a count" has "$WORK/$name.log" \
    'closed [0-9]+ more unpaired control connection\(s\) in the last second'

  if [ -n "$calls_pid" ]; then
    touch "$stop_calls"
    wait "$calls_pid"
    local calls_line
    calls_line=$(grep '^calls ' "$WORK/$name.calls")
    echo "   figures: page calls during the flood: $calls_line"
    local answered worst failed
    answered=$(field answered "$calls_line")
    worst=$(field worst_ms "$calls_line")
    failed=$(field failed "$calls_line")
    expect "page calls were made during the flood ($answered answered, $failed failed)" \
      test "${answered:-0}" -ge 5 -a "${failed:-1}" -eq 0
    expect "the worst page call took ${worst} ms <= $MAX_CALL_MS ms" \
      awk -v w="${worst:-99999}" -v m="$MAX_CALL_MS" 'BEGIN { exit !(w <= m) }'
  fi

  local code_args=() paired
  [ -n "$CODE" ] && code_args=(--code "$CODE")
  paired=$("$LAB" exec ph2 python3 -u "$FLOOD" pair "$DESK" --port "$PORT" "${code_args[@]}" 2>&1)
  expect "a phone pairs right after the flood ($paired)" test $? -eq 0

  # SIGTERM in the middle of a flood.
  "$LAB" exec ph1 python3 -u "$FLOOD" flood "$DESK" --port "$PORT" --bytes 0 \
    --min-seconds 20 --seconds 20 >"$WORK/$name.flood2" 2>&1 &
  flood_pid=$!
  sleep 1
  local term_at stopped_ms
  term_at=$(ms)
  kill -TERM "$PID"
  while kill -0 "$PID" 2>/dev/null && [ $(($(ms) - term_at)) -lt 10000 ]; do sleep 0.02; done
  stopped_ms=$(($(ms) - term_at))
  echo "   figures: SIGTERM mid-flood: exited after $stopped_ms ms"
  expect "SIGTERM mid-flood ends the program within $MAX_STOP_MS ms ($stopped_ms ms)" \
    test "$stopped_ms" -le "$MAX_STOP_MS"
  kill -KILL "$PID" 2>/dev/null
  wait "$PID" 2>/dev/null
  kill "$flood_pid" 2>/dev/null
  wait "$flood_pid" 2>/dev/null
}

flood_case desktop
flood_case tarvik
report "control port flood" "$WORK"
