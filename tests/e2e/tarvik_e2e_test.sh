#!/usr/bin/env bash
# End to end in the lab: tarvik and voxtrel-phone run as separate processes on different hosts
# of a private LAN of network namespaces, and each case reads tarvik's log and the phone's exit
# status. Every case starts fresh hosts; the lab is torn down whatever happens.
#
# Usage: tarvik_e2e_test.sh TARVIK VOXTREL_PHONE   (as root, started through with_lab.sh)
set -uo pipefail
TARVIK=$1
PHONE=$2
LAB=${VOXT_LAB_SCRIPT:?run through tests/lab/with_lab.sh}
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

echo "== start-up, discovery, pairing and two seconds of tone"
start_host desk host
expect "start-up names the host" has "$WORK/host.log" \
  'headless desktop host started as `Voxtrel \(headless\)` \(Linux\)'
expect "start-up lists the ports" has "$WORK/host.log" 'listening on UDP 38217 / TCP 38218 / TCP 38219'
phone ph1 a stream --auto --source tone --tone-hz 1000 --duration 2 --timeout 10
expect "the phone streams and ends cleanly" test $? -eq 0
expect "one state line from Idle straight to Connected" test \
  "$(count "$WORK/host.log" 'session state Idle -> Connected, session_id=Some\("session-[0-9]+"\), muted=false')" -eq 1
expect "no intermediate pairing states are logged" \
  bash -c "! grep -qE 'session state (Idle|Pairing|Connecting) -> (Pairing|Connecting)' '$WORK/host.log'"
# The count is logged at most once a second, so the final one may come up to a second after
# the phone has gone.
last_count_line() {
  grep -oE 'audio frames received=[0-9]+ buffered=[0-9]+ peak=[0-9.]+' "$WORK/host.log" | tail -n1
}
for _ in $(seq 1 30); do
  frames=$(last_count_line | sed -E 's/.*received=([0-9]+).*/\1/')
  [ "${frames:-0}" -ge 190 ] && break
  sleep 0.1
done
last=$(last_count_line)
expect "two seconds of 10 ms frames arrive ($last)" test "${frames:-0}" -ge 190
expect "the peak shows the tone ($last)" bash -c "[[ '$last' =~ peak=0\.[0-9]{3}$ ]] && [[ ! '$last' =~ peak=0\.000 ]]"
expect "the phone's disconnect reaches the host" wait_for "$WORK/host.log" \
  'session state Connected -> Disconnected' 3
expect "the phone was tracked as a candidate" has "$WORK/host.log" 'tracked discovery candidates=1'
stop_hosts

echo "== a second phone is refused while the first is paired"
start_host desk host2
phone ph1 first stream --auto --source tone --duration 4 --timeout 10 &
first=$!
wait_for "$WORK/host2.log" 'Idle -> Connected' 10
phone ph2 second stream --auto --source tone --duration 1 --timeout 6
second_status=$?
expect "the second phone fails to pair (status $second_status)" test "$second_status" -ne 0
expect "the host turns it away" has "$WORK/host2.log" \
  'rejecting additional control peer from 10\.77\.0\.22:[0-9]+; a session is already active|pairing request from `Phone second`'
wait "$first"
expect "the first phone streams on" test $? -eq 0
expect "only one session was established" test "$(count "$WORK/host2.log" '-> Connected')" -eq 1
stop_hosts

echo "== the host expects no pairing code"
start_host desk host3
phone ph1 coded stream --address 10.77.0.10 --code 123456 --source tone --duration 1 --timeout 5
expect "pairing with a code is refused" test $? -ne 0
expect "the host did not pair" bash -c "! grep -q -- '-> Connected' '$WORK/host3.log'"
phone ph1 plain stream --address 10.77.0.10 --source tone --duration 1 --timeout 5
expect "pairing without a code succeeds" test $? -eq 0
expect "and the host logs the session" has "$WORK/host3.log" 'Idle -> Connected'
stop_hosts

echo "== a phone killed mid-stream ends the session and frees the host for the next one"
start_host desk host4
phone ph1 vanishing stream --auto --source tone --duration 30 --timeout 10 &
vanishing=$!
wait_for "$WORK/host4.log" 'audio frames received' 10
# SIGKILL: no audio stop, no disconnect, the sockets simply close. The phone's host runs
# nothing else.
kill_host_processes ph1 KILL
wait "$vanishing" 2>/dev/null
wait_for "$WORK/host4.log" 'control peer 10\.77\.0\.21:[0-9]+ closed with error: peer connection closed' 3
expect "the host notices the closed control connection" test $? -eq 0
expect "and ends the session" has "$WORK/host4.log" 'session state Connected -> Error'
phone ph2 after stream --auto --source tone --duration 1 --timeout 5
expect "a new phone pairs and streams" test $? -eq 0
expect "the host logs the new session" has "$WORK/host4.log" 'session state Error -> Connected'
stop_hosts

echo "== control port taken before start-up"
"$LAB" exec desk python3 -u -c 'import socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the TIME_WAIT of earlier cases
s.bind(("0.0.0.0", 38218)); s.listen(); print("ready"); time.sleep(60)' >"$WORK/blocker.out" 2>&1 &
blocker=$!
wait_for "$WORK/blocker.out" ready 5 || cat "$WORK/blocker.out"
start_host desk host5
port=$(grep -oE 'listening on UDP 38217 / TCP [0-9]+' "$WORK/host5.log" | grep -oE '[0-9]+$')
expect "the host warns about the dynamic port" has "$WORK/host5.log" \
  "control listener is using dynamic fallback TCP $port; preferred port is 38218"
expect "the listening line shows that port ($port)" test "${port:-38218}" != 38218
phone ph1 lister list --wait 3
expect "the announcement carries that port" has "$WORK/lister.out" "control ${port}, audio 38219"
phone ph1 dynamic stream --auto --source tone --duration 1 --timeout 10
expect "a phone pairs through that port" test $? -eq 0
kill "$blocker" 2>/dev/null
wait "$blocker" 2>/dev/null
stop_hosts

echo "== two hosts in one lab"
start_host desk host6
start_host spare host7
phone ph1 survey list --wait 3
expect "the phone lists the first host by address" has "$WORK/survey.out" 'id desktop-local@10\.77\.0\.10 '
expect "and the second" has "$WORK/survey.out" 'id desktop-local@10\.77\.0\.30 '
expect "each host ignores the other's announcements as its own" \
  bash -c "! grep -q 'tracked discovery candidates' '$WORK/host6.log' '$WORK/host7.log'"
stop_hosts

report "tarvik end to end" "$WORK"
