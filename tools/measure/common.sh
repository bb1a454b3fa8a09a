#!/usr/bin/env bash
# Shared pieces of the measurement scripts; sourced, not run. Expects ROOT (repository) and
# BUILD (a build tree holding the latency_tools target) to be set.
# shellcheck disable=SC2034 # the variables set here are read by the sourcing scripts

MEASURE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
RECEIVER="$BUILD/tools/latency/voxt-latency-receiver"
RECORDER="$BUILD/tools/latency/voxt-latency-recorder"
PHONE="$BUILD/apps/desktop/native/src/bin/voxtrel_phone/voxtrel-phone"
LAB="$ROOT/tests/lab/lab.sh"

measure_log() { printf '[measure] %s\n' "$*" >&2; }
measure_die() {
  printf '[measure] error: %s\n' "$*" >&2
  exit 1
}

measure_check_tools() {
  local tool
  for tool in "$RECEIVER" "$RECORDER" "$PHONE"; do
    [ -x "$tool" ] || measure_die "$tool is missing (build the latency_tools target)"
  done
  [ "$(id -u)" -eq 0 ] || measure_die "the lab needs root (network namespaces)"
}

# start_receiver LOGFILE [ARGS...]: the receiver in the lab's desk host, bound to the private
# audio server; sets RECEIVER_PID and waits until it listens.
start_receiver() {
  local logfile=$1
  shift
  "$LAB" exec desk "$RECEIVER" "$@" >"$logfile" 2>"$logfile.err" &
  RECEIVER_PID=$!
  local _
  for _ in $(seq 1 100); do
    grep -q '^ready ' "$logfile" 2>/dev/null && return 0
    kill -0 "$RECEIVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  cat "$logfile.err" >&2
  measure_die "the receiver did not start"
}

# stop_receiver: SIGTERM and wait; the receiver prints its last counters on the way out.
stop_receiver() {
  [ -n "${RECEIVER_PID:-}" ] || return 0
  kill -TERM "$RECEIVER_PID" 2>/dev/null || true
  wait "$RECEIVER_PID" 2>/dev/null || true
  RECEIVER_PID=
}

# start_phone LOGFILE DATADIR ARGS...: voxtrel-phone streaming from ph1 to the desk host;
# sets PHONE_PID.
start_phone() {
  local logfile=$1 datadir=$2
  shift 2
  mkdir -p "$datadir"
  "$LAB" exec ph1 "$PHONE" --data-dir "$datadir" --name measure-phone stream \
    --address "$VOXT_LAB_IP_DESK" --no-stdin "$@" </dev/null >"$logfile" 2>&1 &
  PHONE_PID=$!
}

# last_counter LOGFILE KEY: the value of KEY in the receiver's last counters line.
last_counter() {
  grep '^counters ' "$1" | tail -n 1 | tr ' ' '\n' | sed -n "s/^$2=//p"
}
