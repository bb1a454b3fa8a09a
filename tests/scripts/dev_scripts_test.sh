#!/usr/bin/env bash
# ./x without a verb prints a usage that names every verb its dispatch answers (both read
# from the script itself); README.md and docs/*.md name only verbs ./x answers, their relative
# links and pictures reach files that exist (and headings, for a link's #part), and the README
# links every docs/*.md; and tests/run_tests.sh, copied into a tree whose page has no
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

# The docs: README.md and docs/*.md.
docs=("$ROOT/README.md" "$ROOT"/docs/*.md)
# The bench names ./x answers: the patterns of cmd_bench's `case`, each line "    A | B)".
mapfile -t benches < <(sed -n '/^cmd_bench() {$/,/^}$/p' "$ROOT/x" |
  sed -n -E 's/^    ([a-z_ |]+)\)$/\1/p' | tr -d ' ' | tr '|' '\n')
expect "./x has bench names" test "${#benches[@]}" -ge 5
# unknown_verbs DOC: each "./x VERB" and "./x bench NAME" of DOC that ./x does not answer.
unknown_verbs() {
  local verb name
  while read -r verb; do
    printf '%s\n' "${verbs[@]}" | grep -qx "$verb" || echo "./x $verb"
  done < <(grep -o -E '\./x [a-z_]+' "$1" | cut -d' ' -f2 | sort -u)
  while read -r name; do
    printf '%s\n' "${benches[@]}" | grep -qx "$name" || echo "./x bench $name"
  done < <(grep -o -E '\./x bench [a-z_]+' "$1" | cut -d' ' -f3 | sort -u)
}
# anchors FILE: the #parts of FILE's headings, as the web renders them: lower case, punctuation
# other than '-' and '_' dropped, spaces made '-'.
anchors() {
  sed -n -E 's/^#{1,6} //p' "$1" | tr '[:upper:]' '[:lower:]' | sed -E -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}
# broken_links DOC: each relative link or picture "](TARGET)" of DOC whose file, or whose #part
# in that file, does not exist.
broken_links() {
  local doc=$1 target file part
  while IFS= read -r target; do
    case $target in http://* | https://* | mailto:*) continue ;; esac
    file=${target%%#*}
    part=${target#"$file"}
    file=$(dirname "$doc")/$file
    [ "$file" = "$(dirname "$doc")/" ] && file=$doc
    if [ ! -e "$file" ]; then
      echo "$target"
    elif [ -n "$part" ] && ! anchors "$file" | grep -qxF -- "${part#\#}"; then
      echo "$target"
    fi
  done < <(grep -o -E '\]\([^)]+\)' "$doc" | sed -E 's/^\]\((.*)\)$/\1/')
}
for doc in "${docs[@]}"; do
  name=${doc#"$ROOT"/}
  unknown=$(unknown_verbs "$doc")
  expect "$name names only verbs ./x answers${unknown:+ (not: ${unknown//$'\n'/, })}" test -z "$unknown"
  broken=$(broken_links "$doc")
  expect "$name's relative links resolve${broken:+ (not: ${broken//$'\n'/, })}" test -z "$broken"
done
expect "README.md shows a picture" grep -q -E '!\[[^]]+\]\(docs/screenshots/[^)]+\.png\)' "$ROOT/README.md"
for doc in "$ROOT"/docs/*.md; do
  expect "README.md links ${doc#"$ROOT"/}" grep -qF "](${doc#"$ROOT"/})" "$ROOT/README.md"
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
