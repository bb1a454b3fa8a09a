#!/usr/bin/env bash
# Measures tarvik's footprint while it receives one stream: resident memory at the start and the
# end, peak resident memory, and the mean CPU share of tarvik and of the phone. Runs in a private
# lab of network namespaces (tests/lab/with_lab.sh) and prints one table.
#
# Usage: bench/tarvik_footprint.sh BUILD_TREE [SECONDS]    (as root)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TREE=${1:?usage: tarvik_footprint.sh BUILD_TREE [SECONDS]}
SECONDS_TO_RUN=${2:-60}
TARVIK="$TREE/apps/desktop/native/src/bin/tarvik/tarvik"
PHONE="$TREE/apps/desktop/native/src/bin/voxtrel_phone/voxtrel-phone"
[ -x "$TARVIK" ] && [ -x "$PHONE" ] || { echo "build tarvik and voxtrel-phone first" >&2; exit 1; }

if [ -z "${VOXT_LAB_SCRIPT:-}" ]; then
  exec "$ROOT/tests/lab/with_lab.sh" "$0" "$@"
fi

WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT
TICKS=$(getconf CLK_TCK)

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

"$VOXT_LAB_SCRIPT" exec desk "$TARVIK" >"$WORK/tarvik.log" 2>&1 &
host=$!
sleep 1
"$VOXT_LAB_SCRIPT" exec ph1 "$PHONE" --data-dir "$WORK/phone" stream --address 10.77.0.10 \
  --source tone --duration "$SECONDS_TO_RUN" --progress 0 --no-stdin >"$WORK/phone.out" 2>&1 &
phone=$!
until grep -q 'audio frames received' "$WORK/tarvik.log"; do sleep 0.1; done

start_rss=$(rss_kib "$host")
start_host_cpu=$(cpu_ticks "$host")
start_phone_cpu=$(cpu_ticks "$phone")
start_time=$(date +%s.%N)
sleep $((SECONDS_TO_RUN - 2))
end_rss=$(rss_kib "$host")
peak_rss=$(hwm_kib "$host")
end_host_cpu=$(cpu_ticks "$host")
end_phone_cpu=$(cpu_ticks "$phone")
end_time=$(date +%s.%N)
wait "$phone" || true
frames=$(grep -oE 'audio frames received=[0-9]+' "$WORK/tarvik.log" | tail -n1 | cut -d= -f2)
log_lines=$(wc -l <"$WORK/tarvik.log")

awk -v s="$start_time" -v e="$end_time" -v h0="$start_host_cpu" -v h1="$end_host_cpu" \
  -v p0="$start_phone_cpu" -v p1="$end_phone_cpu" -v t="$TICKS" -v r0="$start_rss" \
  -v r1="$end_rss" -v hwm="$peak_rss" -v frames="$frames" -v lines="$log_lines" 'BEGIN {
  wall = e - s
  printf "tarvik footprint over %.0f s of one 48 kHz mono stream\n", wall
  printf "  %-32s %10s\n", "measure", "value"
  printf "  %-32s %7d KiB\n", "tarvik resident memory, start", r0
  printf "  %-32s %7d KiB\n", "tarvik resident memory, end", r1
  printf "  %-32s %7d KiB\n", "tarvik peak resident memory", hwm
  printf "  %-32s %9.2f %%\n", "tarvik mean CPU share", 100 * (h1 - h0) / t / wall
  printf "  %-32s %9.2f %%\n", "voxtrel-phone mean CPU share", 100 * (p1 - p0) / t / wall
  printf "  %-32s %10d\n", "frames received", frames
  printf "  %-32s %10d\n", "tarvik log lines", lines
}'
