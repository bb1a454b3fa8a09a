#!/usr/bin/env bash
# The browser mode under a stranger's load, in the lab: the release `voxtrel_desktop --serve` on
# the desk host, a process there holding 1,100 idle connections to its HTTP port and 8
# connections that send their request headers a byte every 0.5 s (tests/e2e/browser_flood.py);
# meanwhile the page's call (get_connection_info with the token) must be answered within 500 ms
# every time, and a phone on ph1 must still pair by code. Prints the figures.
#
# Usage: browser_mode_flood_test.sh VOXTREL_DESKTOP VOXTREL_PHONE   (root, through with_lab.sh)
set -uo pipefail
DESKTOP_PROGRAM=$1
PHONE=$2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
LAB=${VOXT_LAB_SCRIPT:?run through tests/lab/with_lab.sh}
DESK=$VOXT_LAB_IP_DESK
WORK=$(mktemp -d /tmp/voxt-browser-flood.XXXXXX)
source "$HERE/checks.sh"
# shellcheck source=tests/pulse/pulse_server.sh
source "$ROOT/tests/pulse/pulse_server.sh"
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; pulse_stop' EXIT
pulse_start || { echo "the private audio server did not start"; exit 1; }

home=$WORK/home
for dir in data cache config runtime; do mkdir -p "$home/$dir"; done
chmod 700 "$home/runtime"
"$LAB" exec desk env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/runtime" \
  NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" \
  bash -c 'ulimit -Sn 1024 && exec "$0" --serve' "$DESKTOP_PROGRAM" </dev/null >"$WORK/desktop.log" 2>&1 &
wait_for "$WORK/desktop.log" 'Voxtrel is serving on http://' 30 || { cat "$WORK/desktop.log"; exit 1; }
read -r port token < <(sed -n 's|.*serving on http://127\.0\.0\.1:\([0-9]*\)/#token=\([0-9a-f]*\).*|\1 \2|p' \
  "$WORK/desktop.log")
desktop_pid=$(for p in $(host_pids desk); do
  [ "$(readlink "/proc/$p/exe")" = "$(readlink -f "$DESKTOP_PROGRAM")" ] && echo "$p"; done | head -1)

echo "== started with a soft open-file limit of 1024, the program raised it to the hard one"
limits=$(awk '/^Max open files/ {print $4, $5}' "/proc/$desktop_pid/limits")
echo "   (Max open files, soft and hard: $limits)"
expect "raised at start" test "$(cut -d' ' -f1 <<<"$limits")" = "$(cut -d' ' -f2 <<<"$limits")"

echo "== 1,100 idle and 8 slow-header connections while the page calls and a phone pairs"
"$LAB" exec desk python3 -u "$HERE/browser_flood.py" "$port" "$token" --idle 1100 --slow 8 \
  --seconds 12 --call-every-ms 100 >"$WORK/flood.out" 2>&1 &
flood=$!
# The code, read the way the page reads it, once the flood is on.
sleep 3
code=$("$LAB" exec desk python3 -c '
import json, sys, urllib.request
port, token = sys.argv[1:3]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
request = urllib.request.Request("http://127.0.0.1:%s/api/invoke/get_connection_info" % port,
    data=b"{}", method="POST", headers={"Authorization": "Bearer " + token})
print(json.load(opener.open(request, timeout=10))["pairingCode"])' "$port" "$token")
echo "   (pairing code read during the flood: ${code:-none})"
fds_during=$(ls "/proc/$desktop_pid/fd" | wc -l)
phone ph1 phone stream --address "$DESK" --code "$code" --source tone --duration 1 --timeout 10
phone_status=$?
wait "$flood"
fds_after=$(ls "/proc/$desktop_pid/fd" | wc -l)
figures=$(grep '^figures ' "$WORK/flood.out")
echo "   ($figures)"
echo "   (desktop's open files during the flood: $fds_during, after: $fds_after)"
field() { tr ' ' '\n' <<<"$figures" | sed -n "s/^$1=//p"; }
expect "every page call was answered" test "$(field failed)" = 0 -a "$(field answered)" -gt 50
expect "each within 500 ms" awk -v m="$(field max_ms)" 'BEGIN { exit !(m >= 0 && m <= 500) }'
expect "the idle connections lost their places (at most 32 left open)" \
  test "$(field idle_closed_by_server)" -ge $((1100 - 32))
expect "the slow-header connections were cut off (8 × 12 s / 2 s)" test "$(field slow_cut)" -ge 16
expect "the desktop's open files stayed bounded" test "$fds_during" -lt 200
expect "a phone paired by code meanwhile" test "$phone_status" = 0
expect "and says so" has "$WORK/phone.out" 'paired with'

report browser_mode_flood_test "$WORK"
