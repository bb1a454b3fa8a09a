#!/usr/bin/env bash
# Runs one command with a private lab up, and tears the lab down afterwards whatever happens
# (success, failure, Ctrl-C, TERM). The command sees the lab in its environment:
#   VOXT_LAB_PREFIX, VOXT_LAB_SCRIPT, VOXT_LAB_SUBNET, VOXT_LAB_GATEWAY, VOXT_LAB_BROADCAST,
#   VOXT_LAB_NS_{DESK,PH1,PH2,SPARE} (namespace names), VOXT_LAB_IP_{DESK,PH1,PH2,SPARE}.
# The lab gets a name of its own ("voxt-<pid>" unless VOXT_LAB_PREFIX is set), so runs side
# by side do not meet. Exit status: the command's (1 when the lab could not be built).
#
# Usage: with_lab.sh CMD [ARGS...]
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LAB="$HERE/lab.sh"
[ $# -gt 0 ] || { echo "usage: with_lab.sh CMD [ARGS...]" >&2; exit 2; }

export VOXT_LAB_PREFIX=${VOXT_LAB_PREFIX:-voxt-$$}

child=
# shellcheck disable=SC2317 # called through the EXIT trap
teardown() {
  trap - EXIT INT TERM HUP
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  "$LAB" down
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

"$LAB" up --owner $$ || exit 1
while IFS= read -r assignment; do
  export "${assignment?}"
done < <("$LAB" env)

# In the background so that a signal to this script is handled at once (the trap stops the
# command and tears down), not only after the command ends.
"$@" &
child=$!
wait "$child"
status=$?
child=
exit "$status"
