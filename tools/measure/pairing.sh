#!/usr/bin/env bash
# Pairing: how quickly the desktop program decides a pairing by code when no page is open.
# docs/PERFORMANCE.md keeps the figures of its last run.
#
#   pairing.sh BUILD_DIR [COUNT] [desktop|tarvik]     (root; COUNT default 20)
#
# In a private lab against a private audio server: `voxtrel_desktop --serve` on the desk host
# with no browser tab (its code read once through its command API, docs/BRIDGE.md), and
# voxt-pairing-timer on ph1, which pairs COUNT times by that code on the control port. Each time
# runs from the phone's pairing_request to the desktop's pairing_decision; after each decision
# the timer ends the session with a disconnect and waits for the desktop to close the
# connection before the next. An attempt gets 5 s; three in a row without an accepted pairing
# end the run. "tarvik" times tarvik instead, which has no code: its requests carry none.
# Prints the median and p95 (nearest rank) against their goals, and every time.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tools/measure/common.sh
source "$ROOT/tools/measure/common.sh"
measure_setup "pairing.sh BUILD_DIR [COUNT] [desktop|tarvik]" "$@"
COUNT=${2:-20}
TARGET=${3:-desktop}
GOAL_MEDIAN_MS=10
GOAL_P95_MS=50
ATTEMPT_TIMEOUT_MS=5000
case "$TARGET" in
  desktop) TARGET_PROGRAM=voxtrel_desktop TARGET_NAME="voxtrel_desktop --serve, no page" ;;
  tarvik) TARGET_PROGRAM=tarvik TARGET_NAME="tarvik" ;;
  *) measure_die "the target is desktop or tarvik, not '$TARGET'" ;;
esac
[[ "$COUNT" =~ ^[1-9][0-9]*$ ]] || measure_die "COUNT is a positive number, not '$COUNT'"

# lab_run WORK: the target on desk, the timer on ph1; the timer's output in WORK/timer.txt and
# its exit status in WORK/timer.status.
lab_run() {
  local work=$1 port code=()
  trap 'stop_receiver; stop_desktop' EXIT
  if [ "$TARGET" = tarvik ]; then
    "$LAB" exec desk "$TARVIK" >"$work/tarvik.log" 2>&1 &
    RECEIVER_PID=$!
    wait_for_line "$work/tarvik.log" 'listening on' "$RECEIVER_PID" \
      || measure_die "tarvik did not start (see $work/tarvik.log)"
    port=$(sed -n 's/.*listening on UDP [0-9]* \/ TCP \([0-9]*\) .*/\1/p' "$work/tarvik.log")
  else
    start_desktop_serve "$work/desktop.log" "$work/desktop-home"
    local info
    info=$(desktop_invoke get_connection_info) \
      || measure_die "get_connection_info failed (see $work/desktop.log)"
    port=$(json_field controlPort <<<"$info")
    code=(--code "$(json_field pairingCode <<<"$info")")
    measure_log "voxtrel_desktop: control port $port, pairing code ${code[1]}; no page from now on"
  fi
  local status=0
  "$LAB" exec ph1 "$PAIRING_TIMER" --address "$VOXT_LAB_IP_DESK" --port "$port" "${code[@]}" \
    --count "$COUNT" --timeout-ms "$ATTEMPT_TIMEOUT_MS" --give-up-after 3 \
    >"$work/timer.txt" 2>&1 || status=$?
  echo "$status" >"$work/timer.status"
}

if in_measure_lab; then
  lab_run "$MEASURE_LAB_WORK"
  exit 0
fi

measure_check_programs "$PAIRING_TIMER" "$TARVIK" "$DESKTOP_PROGRAM"
WORK=$(mktemp -d /tmp/voxt-pairing.XXXXXX)
measure_quiet_audio_server
measure_in_lab "$MEASURE_DIR/pairing.sh" "$WORK"

echo
echo "Pairing by code against $TARGET_NAME: $COUNT pairings, ${ATTEMPT_TIMEOUT_MS} ms per attempt; $(nproc) cores, $(uptime | sed 's/.*load average/load average/') (logs: $WORK)"
grep -v '^\(summary\|times_ms\) ' "$WORK/timer.txt" | sed 's/^/  /'
summary=$(grep '^summary ' "$WORK/timer.txt" || true)
[ -n "$summary" ] || measure_die "the timer gave no summary (see $WORK/timer.txt)"
field() { tr ' ' '\n' <<<"$summary" | sed -n "s/^$1=//p"; }
accepted=$(field accepted)
echo
if [ "${accepted:-0}" -gt 0 ]; then
  awk -v median="$(field median_ms)" -v p95="$(field p95_ms)" -v max="$(field max_ms)" \
    -v goal_median="$GOAL_MEDIAN_MS" -v goal_p95="$GOAL_P95_MS" 'BEGIN {
      printf "| %-6s | %10s | %8s | %-4s |\n", "Figure", "Time", "goal", "met"
      printf "|--------|------------|----------|------|\n"
      printf "| %-6s | %7.3f ms | %8s | %-4s |\n", "median", median, "<= " goal_median " ms",
        median <= goal_median ? "yes" : "no"
      printf "| %-6s | %7.3f ms | %8s | %-4s |\n", "p95", p95, "<= " goal_p95 " ms",
        p95 <= goal_p95 ? "yes" : "no"
      printf "| %-6s | %7.3f ms | %8s | %-4s |\n", "max", max, "", ""
    }'
  echo "Times (ms, in order): $(sed -n 's/^times_ms //p' "$WORK/timer.txt")"
fi
echo "Accepted ${accepted:-0} of $COUNT pairings ($summary)"
if [ "$(cat "$WORK/timer.status")" -ne 0 ]; then
  if grep -q '^pairing [0-9]* no_decision:' "$WORK/timer.txt"; then
    echo "No pairing decision came from $TARGET_PROGRAM within ${ATTEMPT_TIMEOUT_MS} ms of a request: it"
    echo "took the connection, but nothing read or answered the pairing_request."
  fi
  exit 1
fi
