#!/usr/bin/env bash
# ./x without a verb prints a usage that names every verb its dispatch answers (both read
# from the script itself), and tests/run_tests.sh, copied into a tree whose page has no
# node_modules, stops at once with a non-zero status and says what is missing.
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
# shellcheck source=tests/e2e/checks.sh # counted checks: expect, the passed/failed tally
source "$ROOT/tests/e2e/checks.sh"

# The verbs: the patterns of the final dispatch `case`, each line "  VERB) ...", before "*)".
mapfile -t verbs < <(sed -n '/^case "\${1:-}" in$/,/^esac$/p' "$ROOT/x" |
  sed -n -E 's/^  ([a-z_]+)\).*/\1/p')
expect "./x has a dispatch with verbs" test "${#verbs[@]}" -ge 6

usage=$("$ROOT/x" 2>&1)
usage_status=$?
expect "./x without a verb exits 2" test "$usage_status" -eq 2
expect "./x's usage begins with its title" grep -q '^Voxtrel developer entry point' <<<"$usage"
expect "./x's usage holds no script line" bash -c '! grep -q -e "^set -" -e "ROOT=" <<<"$1"' _ "$usage"
for verb in "${verbs[@]}"; do
  expect "./x's usage lists $verb" grep -q -E "^ +\./x $verb( |\$)" <<<"$usage"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tests/pulse" "$work/apps/desktop/ui"
cp "$ROOT/tests/run_tests.sh" "$work/tests/"
# A run that went on would start the audio server: its stand-in says so.
printf '#!/bin/sh\necho "REACHED pulse" >&2\nexit 1\n' >"$work/tests/pulse/pulse_server.sh"
chmod +x "$work/tests/pulse/pulse_server.sh"
out=$("$work/tests/run_tests.sh" "$work/no-tree" 2>&1)
status=$?
expect "run_tests.sh without node_modules fails" test "$status" -ne 0
expect "run_tests.sh names the missing node_modules" grep -q "npm packages are missing .*apps/desktop/ui/node_modules" <<<"$out"
expect "run_tests.sh stops before running anything" bash -c '! grep -q -e REACHED -e "== " <<<"$1"' _ "$out"

echo "dev scripts: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
