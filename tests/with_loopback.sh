#!/usr/bin/env bash
# Runs a command in a fresh private network namespace that has only loopback, so nothing the
# command sends can leave the machine and every test gets its own port space.
set -euo pipefail
if [ "${VOXT_IN_PRIVATE_NETNS:-}" != 1 ]; then
  flags=(-n)
  [ "$(id -u)" -eq 0 ] || flags=(-r -n)
  VOXT_IN_PRIVATE_NETNS=1 exec unshare "${flags[@]}" -- "$0" "$@"
fi
ip link set lo up
exec "$@"
