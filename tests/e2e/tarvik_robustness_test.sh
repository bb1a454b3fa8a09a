#!/usr/bin/env bash
# Robustness in the lab: tarvik against phones that crash, vanish from the network or never
# pair, against a host hammering the audio port and a flood of forged announcements. Each
# case reads tarvik's log (and its resident memory) and checks that the next phone still
# gets in. Hostile peers are tests/e2e/raw_peer.py; well-behaved phones are voxtrel-phone.
#
# Usage: tarvik_robustness_test.sh TARVIK VOXTREL_PHONE   (as root, through with_lab.sh)
set -uo pipefail
TARVIK=$1
PHONE=$2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
RAW="$HERE/raw_peer.py"
LAB=${VOXT_LAB_SCRIPT:?run through tests/lab/with_lab.sh}
DESK=10.77.0.10
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; "$LAB" allow-all ph1 2>/dev/null; rm -rf "$WORK"' EXIT

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
ms() { date +%s%3N; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
raw() { # raw HOST NAME ARGS...: raw_peer.py on a lab host, output in NAME.out
  local host=$1 name=$2
  shift 2
  "$LAB" exec "$host" python3 -u "$RAW" "$@" >"$WORK/$name.out" 2>&1
}
# pairs_within HOST NAME SECONDS: a well-behaved phone pairs and streams for a second.
pairs_within() {
  local started=$(ms)
  phone "$1" "$2" stream --address "$DESK" --source tone --duration 1 --timeout "$3"
  local status=$? took=$(($(ms) - started))
  echo "   ($2 finished with status $status after $took ms)"
  [ "$status" -eq 0 ]
}

echo "== a phone that dies without a disconnect: the next phone pairs within 3 s"
start_host desk crash
raw ph1 crashing pair-and-die "$DESK" --id crash-phone --hold &
crashing=$!
wait_for "$WORK/crash.log" 'audio frames received' 10
kill_host_processes ph1 KILL
wait "$crashing" 2>/dev/null
expect "the host ends the session" wait_for "$WORK/crash.log" \
  'session state Connected -> Error' 2
expect "and says why" has "$WORK/crash.log" \
  'manager error code=NetworkUnavailable message=与对端的控制连接已断开，请重新连接。 detail=Some\("peer connection closed"\)'
expect "a second phone pairs within 3 s" pairs_within ph2 next 3
expect "the error line was written once" test "$(count "$WORK/crash.log" 'manager error code=')" -eq 1
stop_hosts

echo "== a phone that vanishes silently: the next phone pairs within 20 s"
start_host desk vanish
raw ph1 vanishing pair-and-die "$DESK" --id vanish-phone --hold &
vanishing=$!
wait_for "$WORK/vanish.log" 'audio frames received' 10
# Wi-Fi lost: every packet of the phone's host is dropped, so no FIN and no RST arrive.
"$LAB" exec ph1 nft -f - <<'EOF'
table inet voxt_lab {
  chain input { type filter hook input priority 0; drop; }
  chain output { type filter hook output priority 0; drop; }
}
EOF
vanished_at=$(ms)
expect "the host notices within 15 s" wait_for "$WORK/vanish.log" 'session state Connected -> Error' 16
echo "   (noticed after $(($(ms) - vanished_at)) ms)"
expect "a second phone pairs within 20 s of the vanishing" \
  pairs_within ph2 after-vanish $((20 - ($(ms) - vanished_at) / 1000))
"$LAB" allow-all ph1
kill_host_processes ph1 KILL
wait "$vanishing" 2>/dev/null
stop_hosts

echo "== a connection that never pairs loses the slot within 15 s"
start_host desk squat
raw ph1 squatter squat "$DESK" --limit 15
expect "the squatter is closed ($(cat "$WORK/squatter.out"))" has "$WORK/squatter.out" 'closed by the desktop'
expect "with the warning" has "$WORK/squat.log" \
  'WARN tarvik::control_runtime: closing control peer 10\.77\.0\.21:[0-9]+: no pairing request within 10 s'
expect "a phone pairs afterwards" pairs_within ph2 after-squat 5
stop_hosts

echo "== an audio stream replaced at once is counted"
start_host desk replace
raw ph1 replacer replace-stream "$DESK" --first 50 --second 120
expect "the phone replaced its stream ($(cat "$WORK/replacer.out"))" test $? -eq 0
expect "two audio connections were accepted" test \
  "$(count "$WORK/replace.log" 'Accepted audio connection from 10\.77\.0\.21')" -eq 2
expect "none was refused" bash -c "! grep -q 'Rejected unauthorized' '$WORK/replace.log'"
expect "the second stream is counted to its end" wait_for "$WORK/replace.log" \
  'audio frames received=120 ' 3
stop_hosts

echo "== 300 frames arrive whole while another host hammers the audio port"
start_host desk hammer
raw ph2 hammer connect-flood "$DESK" --port 38219 --rate 400 --seconds 6 &
hammer=$!
sleep 0.5
phone ph1 steady stream --address "$DESK" --source tone --duration 3 --timeout 5 &
steady=$!
# The steady part of the stream: after pairing and the first frames' lines.
sleep 1.5
lines_before=$(wc -l <"$WORK/hammer.log")
sleep 1.2
lines=$(($(wc -l <"$WORK/hammer.log") - lines_before))
wait "$steady"
expect "the phone streamed" test $? -eq 0
wait "$hammer"
expect "the hammering host made hundreds of attempts a second ($(cat "$WORK/hammer.out"))" \
  bash -c "[ \$(grep -oE '^[0-9]+' '$WORK/hammer.out') -ge 1500 ]"
expect "all 300 frames are counted" wait_for "$WORK/hammer.log" 'audio frames received=300 ' 3
expect "refusals are summed up, not logged one by one" test \
  "$(count "$WORK/hammer.log" 'Rejected unauthorized or additional audio connection')" -le 8
expect "with a count of the rest" has "$WORK/hammer.log" \
  'rejected [0-9]+ more audio connection\(s\) in the last second'
expect "a few lines a second while streaming ($lines lines in 1.2 s)" test "$lines" -le 8
stop_hosts

echo "== a flood of 50,000 forged announcements"
start_host desk flood
sleep 1
tarvik_pid=$(host_pids desk)
idle_kib=$(rss_kib "$tarvik_pid")
raw ph2 flooder announce-flood "$DESK" --source 10.77.0.22 --count 50000 --seconds 3
expect "the flood was sent ($(cat "$WORK/flooder.out"))" has "$WORK/flooder.out" '^50000 announcements'
sleep 0.5
most=$(grep -oE 'tracked discovery candidates=[0-9]+' "$WORK/flood.log" | grep -oE '[0-9]+$' | sort -n | tail -n1)
expect "at most 256 candidates were held (most: ${most:-0})" test "${most:-0}" -le 256
flood_kib=$(rss_kib "$tarvik_pid")
expect "resident memory stays within 4 MiB of idle ($idle_kib KiB -> $flood_kib KiB)" \
  test $((flood_kib - idle_kib)) -le 4096
expect "announcement lines are summed up" has "$WORK/flood.log" \
  'more discovery announcement\(s\) in the last second'
expect "a phone pairs right after" pairs_within ph1 after-flood 5
stop_hosts

report "tarvik robustness" "$WORK"
