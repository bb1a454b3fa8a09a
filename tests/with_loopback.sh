#!/usr/bin/env bash
# Runs a command in the current (fresh, private) network namespace after bringing loopback up.
set -euo pipefail
ip link set lo up
exec "$@"
