# Shared by the lab's end-to-end scripts: counted checks and waiting on log files.
# Source it; it defines passed/failed counters and a report at the end.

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
