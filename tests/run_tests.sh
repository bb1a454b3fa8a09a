#!/usr/bin/env bash
# Runs every test of the given build trees and prints one closing tally.
#   unit tests: each inside its own private network namespace that has only loopback (see
#               with_loopback.sh), so nothing the project sends can leave the machine;
#   lab tests:  from the root namespace, because they build their own namespaces.
# A private PulseAudio server with null sinks serves the audio tests of every tree.
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
passed=0
failed=0

tally() { # parse ctest's "N% tests passed, F tests failed out of T"
  local out=$1 line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n1)
  [ -n "$line" ] || return 0
  bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

run_ctest() { # run_ctest TREE LABEL WRAP...
  local tree=$1 label=$2; shift 2
  local out
  out=$(mktemp)
  echo "== $(basename "$tree"): $label tests"
  "$@" ctest --test-dir "$tree" -L "^${label}\$" --output-on-failure --no-tests=ignore -j2 2>&1 | tee "$out"
  local rc=${PIPESTATUS[0]}
  tally "$out"
  rm -f "$out"
  [ "$rc" -eq 0 ] || status=1
}

# The page's unit tests (vitest): the controller's rules and the message catalogue. Its closing
# "Tests  F failed | P passed (T)" line joins the tally.
UI_DIR="$HERE/../apps/desktop/ui"
run_page_unit() {
  local ui="$UI_DIR" out line p f
  out=$(mktemp)
  echo "== page: unit tests"
  (cd "$ui" && NO_COLOR=1 "$HERE/with_loopback.sh" npx --no-install vitest run --reporter=default) 2>&1 | tee "$out"
  local rc=${PIPESTATUS[0]}
  line=$(grep -E '^ +Tests +' "$out" | tail -n1)
  p=$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
  f=$(grep -oE '[0-9]+ failed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
  passed=$((passed + p))
  failed=$((failed + f))
  [ "$rc" -eq 0 ] && [ -n "$line" ] || { status=1; [ "$f" -gt 0 ] || failed=$((failed + 1)); }
  rm -f "$out"
}

# Without the page's npm packages its tests cannot run: say so and stop, rather than report a
# tally that leaves them out.
if [ ! -d "$UI_DIR/node_modules" ]; then
  echo "run_tests.sh: the page's npm packages are missing ($(realpath -m "$UI_DIR/node_modules"));" \
    "run ./x build (or npm ci in apps/desktop/ui) first" >&2
  exit 1
fi

status=0
run_page_unit
if [ -x "$HERE/pulse/pulse_server.sh" ]; then
  # shellcheck source=/dev/null
  source "$HERE/pulse/pulse_server.sh"
  pulse_start || { echo "could not start the test audio server"; exit 1; }
  trap pulse_stop EXIT
fi

for tree in "$@"; do
  run_ctest "$tree" unit env
  run_ctest "$tree" lab env
  # A lab test killed by its timeout skips its own clean-up; sweep what it left (labs of
  # processes still running, such as a measurement, are kept).
  "$HERE/lab/lab.sh" sweep >/dev/null 2>&1 || true
done

echo "tests: $passed passed, $failed failed"
[ -n "${VOXT_TEST_SUMMARY:-}" ] && echo "tests: $passed passed, $failed failed" >"$VOXT_TEST_SUMMARY"
exit "$status"
