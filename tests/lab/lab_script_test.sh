#!/usr/bin/env bash
# Checks of lab.sh and with_lab.sh as a test run uses them: the lab comes up with the
# advertised names, addresses and routes, leaves the machine's own namespace untouched, and is
# gone afterwards however the command ended (success, failure, signal, owner killed).
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LAB="$HERE/lab.sh"
WITH="$HERE/with_lab.sh"
TAG="vtst-$$"
passed=0
failed=0

check() { # check DESCRIPTION CMD...
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
  fi
}
no_namespaces() { ! ip netns list 2>/dev/null | grep -q "^$1-"; }
has_namespaces() {
  local h
  for h in desk ph1 ph2 spare br; do ip netns list 2>/dev/null | grep -q "^$1-$h\\b" || return 1; done
}
root_links() { ip -o link show | awk -F': ' '{print $2}' | sort; }
root_routes() { ip route show table all | sort; }

cleanup() {
  local p
  for p in "$TAG-a" "$TAG-b" "$TAG-c" "$TAG-d" "$TAG-e" "$TAG-f"; do "$LAB" --prefix "$p" down; done
}
trap cleanup EXIT

links_before=$(root_links)
routes_before=$(root_routes)

# A command inside with_lab.sh sees a working lab described by its environment.
# shellcheck disable=SC2016 # expanded by the inner shell
inside=$(
  VOXT_LAB_PREFIX="$TAG-a" "$WITH" bash -c '
    set -e
    [ "$VOXT_LAB_NS_DESK" = "$VOXT_LAB_PREFIX-desk" ]
    [ "$VOXT_LAB_IP_PH2" = 10.77.0.22 ]
    for h in desk ph1 ph2 spare; do
      "$VOXT_LAB_SCRIPT" exec "$h" ip -4 route show default | grep -q "default via 10.77.0.1 dev eth0"
      [ "$("$VOXT_LAB_SCRIPT" addr "$h")" = "$("$VOXT_LAB_SCRIPT" exec "$h" ip -4 -o addr show dev eth0 | awk "{print \$4}" | cut -d/ -f1)" ]
    done
    "$VOXT_LAB_SCRIPT" drop-udp desk 38217
    "$VOXT_LAB_SCRIPT" exec desk nft list ruleset | grep -q "udp dport 38217 drop"
    "$VOXT_LAB_SCRIPT" allow-all desk
    ! "$VOXT_LAB_SCRIPT" exec desk nft list ruleset | grep -q voxt_lab
    ip -o link show | awk -F": " "{print \$2}" | sort
    echo LAB-OK
  '
)
check "lab works inside with_lab.sh" grep -q LAB-OK <<<"$inside"
check "the command in the lab saw the root namespace unchanged" \
  test "$(grep -v LAB-OK <<<"$inside")" = "$links_before"
check "lab gone after success" no_namespaces "$TAG-a"

# The command's failure is passed on and the lab is removed all the same.
VOXT_LAB_PREFIX="$TAG-b" "$WITH" bash -c 'exit 7'
check "exit status passed on" test $? -eq 7
check "lab gone after failure" no_namespaces "$TAG-b"

# A signal to with_lab.sh stops the command and tears the lab down.
VOXT_LAB_PREFIX="$TAG-c" "$WITH" sleep 60 &
runner=$!
for _ in $(seq 300); do has_namespaces "$TAG-c" && break; sleep 0.1; done
check "lab up while the command runs" has_namespaces "$TAG-c"
sleep 0.3
kill -TERM "$runner"
wait "$runner"
check "TERM gives 143" test $? -eq 143
check "lab gone after TERM" no_namespaces "$TAG-c"

# A lab whose owner was killed before it could clean up is removed by the next "up".
sleep 60 &
owner=$!
"$LAB" --prefix "$TAG-d" up --owner "$owner"
check "lab of a test process is up" has_namespaces "$TAG-d"
kill "$owner"
wait "$owner" 2>/dev/null
"$LAB" --prefix "$TAG-e" up --owner $$
check "stale lab swept by the next up" no_namespaces "$TAG-d"
check "the new lab is up" has_namespaces "$TAG-e"
# A live owner's lab is never swept, and cannot be taken over by another owner.
"$LAB" --prefix "$TAG-f" up --owner $$
check "live owner's lab kept" has_namespaces "$TAG-e"
bash -c 'sleep 5' &
intruder=$!
check "a live lab is not rebuilt for another owner" \
  bash -c "! '$LAB' --prefix '$TAG-e' up --owner $intruder"
kill "$intruder" 2>/dev/null
wait "$intruder" 2>/dev/null

# Processes left inside a lab are stopped by down; down twice is fine.
"$LAB" --prefix "$TAG-e" exec ph1 sleep 60 &
leftover=$!
sleep 0.3
"$LAB" --prefix "$TAG-e" down
check "down succeeds" test $? -eq 0
wait "$leftover"
check "process left in the lab stopped by a signal" test $? -gt 128
check "down again succeeds" "$LAB" --prefix "$TAG-e" down
check "lab gone after down" no_namespaces "$TAG-e"
"$LAB" --prefix "$TAG-f" down

check "unknown host refused" bash -c "! '$LAB' --prefix '$TAG-f' addr router"
check "exec in a lab that is not up refused" bash -c "! '$LAB' --prefix '$TAG-f' exec desk true"

check "root namespace links unchanged" test "$(root_links)" = "$links_before"
check "root namespace routes unchanged" test "$(root_routes)" = "$routes_before"

echo "lab script: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
