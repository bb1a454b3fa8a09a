#!/usr/bin/env bash
# A private LAN for multi-host tests: network namespaces joined by a bridge that lives in a
# namespace of its own, so nothing is added to (or sent from) the machine's own namespace.
#
#   10.77.0.0/24, bridge "br0" in <prefix>-br
#   desk  <prefix>-desk   10.77.0.10   the desktop / headless host
#   ph1   <prefix>-ph1    10.77.0.21   phone 1
#   ph2   <prefix>-ph2    10.77.0.22   phone 2
#   spare <prefix>-spare  10.77.0.30   a host that runs nothing of ours unless a test asks
# Every host has lo up and a default route via 10.77.0.1, an address nobody holds: route
# look-ups find the host's own address while nothing can leave the lab.
#
# Usage: lab.sh [--prefix NAME] COMMAND ...   (or VOXT_LAB_PREFIX=NAME; default "voxt")
#   up [--owner PID]         build the lab (rebuilt if it exists); PID (default: the caller)
#                            owns it: a later "up" of any lab tears it down once PID is gone
#   down                     tear the lab down; always succeeds, also when nothing is there
#   down-all                 tear down every lab this script made
#   sweep                    tear down the labs whose owner process has gone
#   exec HOST CMD...         run CMD inside HOST's namespace
#   ns HOST / addr HOST      print HOST's namespace name / IPv4 address
#   env                      print the lab's variables as shell assignments
#   drop-udp HOST PORT [in|out]   drop UDP to (in) or from (out) PORT at HOST (nftables)
#   drop-tcp HOST PORT [in|out]   the same for TCP
#   allow-all HOST           remove the drop rules of HOST
#   status                   list the namespaces of the lab
set -Eeuo pipefail

SUBNET_PREFIX=10.77.0
GATEWAY=$SUBNET_PREFIX.1
STATE_DIR=/run/voxt-lab
HOSTS=(desk ph1 ph2 spare)
declare -A HOST_IP=([desk]=$SUBNET_PREFIX.10 [ph1]=$SUBNET_PREFIX.21 [ph2]=$SUBNET_PREFIX.22
  [spare]=$SUBNET_PREFIX.30)

PREFIX=${VOXT_LAB_PREFIX:-voxt}

die() {
  echo "lab: $*" >&2
  exit 1
}

ns_of() { # ns_of HOST
  [ -n "${HOST_IP[$1]:-}" ] || die "unknown host '$1' (hosts: ${HOSTS[*]})"
  echo "$PREFIX-$1"
}
bridge_ns() { echo "$PREFIX-br"; }
all_ns() {
  local h
  for h in "${HOSTS[@]}"; do echo "$PREFIX-$h"; done
  bridge_ns
}
ns_exists() { [ -e "/run/netns/$1" ]; }

# "PID STARTTIME": the start time tells a live owner from a new process that got its PID.
process_identity() {
  local pid=$1 stat
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  stat=${stat##*) }                        # drop "pid (comm) ", comm may hold spaces
  echo "$pid $(awk '{print $20}' <<<"$stat")" # field 22 of the full line
}
owner_alive() { # owner_alive FILE
  local recorded pid current
  recorded=$(cat "$1" 2>/dev/null) || return 1
  pid=${recorded%% *}
  current=$(process_identity "$pid") || return 1
  [ "$current" = "$recorded" ]
}

# PIDs of this script and the processes that called it, which must survive "down" even when
# one of them has entered a lab namespace.
protected_pids() {
  local pid=$$
  while [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
    echo "$pid"
    pid=$(awk '/^PPid:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
  done
}

stop_processes_in() { # stop_processes_in NS: processes left in a lab namespace are ours
  local ns=$1 pids keep p victims=()
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  [ -n "$pids" ] || return 0
  keep=" $(protected_pids | tr '\n' ' ') "
  for p in $pids; do
    [[ $keep == *" $p "* ]] || victims+=("$p")
  done
  [ ${#victims[@]} -gt 0 ] || return 0
  kill -TERM "${victims[@]}" 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    kill -0 "${victims[@]}" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "${victims[@]}" 2>/dev/null || true
}

lab_down() {
  local ns
  for ns in $(all_ns); do
    if ns_exists "$ns"; then
      stop_processes_in "$ns"
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  rm -f "$STATE_DIR/$PREFIX.owner"
}

# Labs whose owner has gone (a test killed before it could clean up) are removed.
sweep_stale() {
  local file name
  [ -d "$STATE_DIR" ] || return 0
  for file in "$STATE_DIR"/*.owner; do
    [ -e "$file" ] || continue
    name=$(basename "$file" .owner)
    [ "$name" = "$PREFIX" ] && continue
    owner_alive "$file" && continue
    (PREFIX=$name lab_down)
  done
}

lab_up() {
  local owner=$PPID
  while [ $# -gt 0 ]; do
    case $1 in
    --owner) owner=$2; shift 2 ;;
    *) die "up: unknown option $1" ;;
    esac
  done
  mkdir -p "$STATE_DIR"
  sweep_stale
  if [ -e "$STATE_DIR/$PREFIX.owner" ] && owner_alive "$STATE_DIR/$PREFIX.owner" &&
    [ "$(cut -d' ' -f1 "$STATE_DIR/$PREFIX.owner")" != "$owner" ]; then
    die "lab '$PREFIX' belongs to a running process ($(cat "$STATE_DIR/$PREFIX.owner"))"
  fi
  lab_down
  local identity
  identity=$(process_identity "$owner") || die "owner $owner is not running"
  echo "$identity" >"$STATE_DIR/$PREFIX.owner"
  # Whatever fails from here on leaves nothing behind.
  trap 'lab_down; trap - ERR; exit 1' ERR

  local br h ns
  br=$(bridge_ns)
  ip netns add "$br"
  quiet_ipv6 "$br"
  ip -n "$br" link set lo up
  ip -n "$br" link add br0 type bridge
  ip -n "$br" link set br0 up
  for h in "${HOSTS[@]}"; do
    ns=$(ns_of "$h")
    ip netns add "$ns"
    quiet_ipv6 "$ns"
    ip -n "$ns" link set lo up
    # Both ends are made where they belong: the port in the bridge's namespace, eth0 in the
    # host's. The root namespace never holds either.
    ip -n "$br" link add "p-$h" type veth peer name eth0 netns "$ns"
    ip -n "$br" link set "p-$h" master br0
    ip -n "$br" link set "p-$h" up
    ip -n "$ns" addr add "${HOST_IP[$h]}/24" brd + dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default via "$GATEWAY" dev eth0 onlink
  done
  trap - ERR
}

# IPv6 would add router solicitations and address checks to every test's traffic; the lab is
# IPv4 only.
quiet_ipv6() {
  ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
    net.ipv6.conf.default.disable_ipv6=1 >/dev/null 2>&1 || true
}

lab_env() {
  local h upper
  echo "VOXT_LAB_PREFIX=$PREFIX"
  echo "VOXT_LAB_SCRIPT=$(readlink -f "${BASH_SOURCE[0]}")"
  echo "VOXT_LAB_SUBNET=$SUBNET_PREFIX.0/24"
  echo "VOXT_LAB_GATEWAY=$GATEWAY"
  echo "VOXT_LAB_BROADCAST=$SUBNET_PREFIX.255"
  for h in "${HOSTS[@]}"; do
    upper=${h^^}
    echo "VOXT_LAB_NS_$upper=$PREFIX-$h"
    echo "VOXT_LAB_IP_$upper=${HOST_IP[$h]}"
  done
}

nft_in() { # nft_in HOST ARGS...
  local ns
  ns=$(ns_of "$1")
  shift
  ns_exists "$ns" || die "lab '$PREFIX' is not up (no namespace $ns)"
  ip netns exec "$ns" nft "$@"
}

drop_rule() { # drop_rule PROTO HOST PORT [in|out]
  local proto=$1 host=$2 port=$3 direction=${4:-in}
  if ! [[ $port =~ ^[0-9]+$ ]] || [ "$port" -gt 65535 ]; then
    die "bad port '$port'"
  fi
  nft_in "$host" add table inet voxt_lab
  nft_in "$host" add chain inet voxt_lab input '{ type filter hook input priority 0; }'
  nft_in "$host" add chain inet voxt_lab output '{ type filter hook output priority 0; }'
  case $direction in
  in) nft_in "$host" add rule inet voxt_lab input "$proto" dport "$port" drop ;;
  out) nft_in "$host" add rule inet voxt_lab output "$proto" dport "$port" drop ;;
  *) die "direction must be 'in' or 'out'" ;;
  esac
}

main() {
  while [ $# -gt 0 ]; do
    case $1 in
    --prefix) PREFIX=$2; shift 2 ;;
    --prefix=*) PREFIX=${1#--prefix=}; shift ;;
    *) break ;;
    esac
  done
  [[ $PREFIX =~ ^[A-Za-z0-9][A-Za-z0-9_.-]{0,40}$ ]] || die "bad prefix '$PREFIX'"
  [ $# -gt 0 ] || die "no command (up, down, down-all, exec, ns, addr, env, drop-udp, drop-tcp, allow-all, status)"
  local command=$1
  shift
  # Options may also follow the command ("up --prefix NAME").
  local rest=()
  while [ $# -gt 0 ]; do
    case $1 in
    --prefix) PREFIX=$2; shift 2 ;;
    --prefix=*) PREFIX=${1#--prefix=}; shift ;;
    *) if [ "$command" = exec ]; then break; fi; rest+=("$1"); shift ;;
    esac
  done
  case $command in
  up) lab_up "${rest[@]}" ;;
  down) lab_down ;;
  sweep) sweep_stale ;;
  down-all)
    local file
    for file in "$STATE_DIR"/*.owner; do
      [ -e "$file" ] || continue
      (PREFIX=$(basename "$file" .owner) lab_down)
    done
    ;;
  exec)
    [ $# -ge 2 ] || die "usage: exec HOST CMD..."
    local ns
    ns=$(ns_of "$1")
    shift
    ns_exists "$ns" || die "lab '$PREFIX' is not up (no namespace $ns)"
    exec ip netns exec "$ns" "$@"
    ;;
  ns) [ ${#rest[@]} -eq 1 ] || die "usage: ns HOST"; ns_of "${rest[0]}" ;;
  addr)
    [ ${#rest[@]} -eq 1 ] || die "usage: addr HOST"
    ns_of "${rest[0]}" >/dev/null
    echo "${HOST_IP[${rest[0]}]}"
    ;;
  env) lab_env ;;
  drop-udp) [ ${#rest[@]} -ge 2 ] || die "usage: drop-udp HOST PORT [in|out]"; drop_rule udp "${rest[@]}" ;;
  drop-tcp) [ ${#rest[@]} -ge 2 ] || die "usage: drop-tcp HOST PORT [in|out]"; drop_rule tcp "${rest[@]}" ;;
  allow-all)
    [ ${#rest[@]} -eq 1 ] || die "usage: allow-all HOST"
    nft_in "${rest[0]}" delete table inet voxt_lab 2>/dev/null || true
    ;;
  status) ip netns list | grep -E "^$PREFIX-(desk|ph1|ph2|spare|br)( |$)" || true ;;
  *) die "unknown command '$command'" ;;
  esac
}

# Run as a command; sourcing only defines the functions.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
