# Shared by the lab's end-to-end scripts: counted checks, waiting on log files, and the lab
# hosts' programs. Source it after setting LAB, TARVIK, PHONE and WORK; it defines
# passed/failed counters and a report at the end.

passed=0
failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
bad() { echo "FAILED: $*"; failed=$((failed + 1)); }
expect() { # expect DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

# wait_for FILE PATTERN [SECONDS]: until the file holds a line matching the pattern.
wait_for() {
  local deadline=$((SECONDS + ${3:-10}))
  while [ $SECONDS -lt $deadline ]; do
    grep -qE -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
has() { grep -qE -- "$2" "$1"; }
count() { grep -cE -- "$2" "$1"; }

HOST_PIDS=()
# start_host HOST NAME: tarvik on a lab host, log in $WORK/NAME.log; waits for its start-up.
start_host() {
  "$LAB" exec "$1" "$TARVIK" >"$WORK/$2.log" 2>&1 &
  HOST_PIDS+=($!)
  wait_for "$WORK/$2.log" 'listening on UDP 38217' 5 || { cat "$WORK/$2.log"; return 1; }
}
stop_hosts() {
  kill "${HOST_PIDS[@]}" 2>/dev/null
  wait "${HOST_PIDS[@]}" 2>/dev/null
  HOST_PIDS=()
}
# phone HOST NAME ARGS...: voxtrel-phone on a lab host with its own identity, output in
# $WORK/NAME.out.
phone() {
  local host=$1 name=$2
  shift 2
  "$LAB" exec "$host" "$PHONE" --data-dir "$WORK/id-$name" --name "Phone $name" "$@" \
    >"$WORK/$name.out" 2>&1 </dev/null
}
# Processes of a lab host: the lab's namespaces hold only what these scripts start.
host_pids() { ip netns pids "$("$LAB" ns "$1")"; }
kill_host_processes() { # kill_host_processes HOST SIGNAL
  local pid
  for pid in $(host_pids "$1"); do kill -s "$2" "$pid" 2>/dev/null; done
}

# report NAME DIR: on failure the tails of the logs in DIR, then the tally; the exit status.
report() {
  if [ "$failed" -ne 0 ]; then
    for f in "$2"/*.log "$2"/*.out; do
      echo "---- $(basename "$f")"
      tail -n 25 "$f"
    done
  fi
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
