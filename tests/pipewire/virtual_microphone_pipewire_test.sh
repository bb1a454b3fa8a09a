#!/usr/bin/env bash
# The one-click "Voxtrel Microphone" under PipeWire, as most current Linux desktops run it:
# Debian's pipewire, wireplumber and pipewire-pulse of the test's own (pipewire_server.sh).
#   - `voxtrel_desktop --serve` makes the microphone through the page's command;
#   - a recording client lists it as a microphone, and a tone played into its sink arrives there;
#   - a phone's tone streamed to the desktop arrives at a recorder of "Voxtrel Microphone";
#   - after a server restart (a new log-in) the drop-in brought it back, the undo still
#     recognises what came back as its own, and a desktop started then binds it;
#   - `voxtrel_desktop --remove-virtual-microphone`, run while a phone streams, removes it and
#     the drop-in, leaves a sink made by hand alone, and the desktop's stream ends instead of
#     moving to the speakers; after another restart it stays gone.
#
# Usage: virtual_microphone_pipewire_test.sh VOXTREL_DESKTOP VOXTREL_PHONE
# (inside tests/with_loopback.sh: the programs reach each other over loopback only)
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
DESKTOP=$(realpath "$1")
PHONE=$(realpath "$2")
[ "${VOXT_IN_PRIVATE_NETNS:-}" = 1 ] || { echo "run through tests/with_loopback.sh"; exit 1; }
# shellcheck source=tests/pipewire/pipewire_server.sh
source "$HERE/pipewire_server.sh"
WORK=$(mktemp -d /tmp/voxt-pw-test.XXXXXX)
# shellcheck source=tests/e2e/checks.sh
source "$ROOT/tests/e2e/checks.sh"
DESKTOP_PID=""
stop_desktop() {
  [ -n "$DESKTOP_PID" ] || return 0
  kill "$DESKTOP_PID" 2>/dev/null
  wait "$DESKTOP_PID"
  expect "the desktop program ended at SIGTERM" test $? = 0
  DESKTOP_PID=""
}
cleanup() {
  [ -n "$DESKTOP_PID" ] && kill "$DESKTOP_PID" 2>/dev/null && wait "$DESKTOP_PID"
  pipewire_stop
  rm -rf "$WORK"
}
trap cleanup EXIT

pipewire_start || exit 1
CONFIG=$PIPEWIRE_TEST_CONFIG_HOME
DROP_IN="$CONFIG/pipewire/pipewire-pulse.conf.d/voxtrel-virtual-microphone.conf"
home=$WORK/home
mkdir -p "$home"/{home,data,cache,runtime}
chmod 700 "$home/runtime"
# The desktop's user is the servers' user: the same configuration directory, its own data.
DESK_ENV=(HOME="$home/home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache"
  XDG_CONFIG_HOME="$CONFIG" XDG_RUNTIME_DIR="$home/runtime" NO_AT_BRIDGE=1
  DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus")
DESK_ENV=(env -u DISPLAY -u WAYLAND_DISPLAY "${DESK_ENV[@]}")
desktop() { "${DESK_ENV[@]}" "$DESKTOP" "$@"; }

API="" TOKEN=""
start_desktop() {
  # Started directly (env execs it), so that the pid is the program's own.
  "${DESK_ENV[@]}" "$DESKTOP" --serve </dev/null >"$WORK/desktop.log" 2>&1 &
  DESKTOP_PID=$!
  wait_for "$WORK/desktop.log" 'Voxtrel is serving on http://' 30 || return 1
  read -r API TOKEN < <(sed -n \
    's|.*serving on \(http://127\.0\.0\.1:[0-9]*\)/#token=\([0-9a-f]*\).*|\1 \2|p' \
    "$WORK/desktop.log")
}
# call COMMAND [JSON]: the page's call; prints the answer.
call() {
  curl -sf --noproxy '*' -X POST -H "Authorization: Bearer $TOKEN" \
    -H 'Content-Type: application/json' -d "${2:-{\}}" "$API/api/invoke/$1"
}
field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

# Sources as a recording client sees them: "name<TAB>description<TAB>monitor of".
sources() {
  pactl list sources | awk -F': ' '
    /^\tName: / { name = $2 }
    /^\tDescription: / { description = $2 }
    /^\tMonitor of Sink: / { print name "\t" description "\t" $2 }'
}
has_source() { sources | grep -qx "$1"; }
has_sink() { pactl list short sinks | cut -f2 | grep -qx "$1"; }
no_sink() { ! has_sink "$1"; }
marked_modules() { pactl list short modules | grep -c 'voxtrel\.installed=1'; }
MIC_ROW=$'voxtrel_microphone\tVoxtrel Microphone\tn/a'

# record_start / record_stop FILE: a recorder of "Voxtrel Microphone", stereo; the left channel
# into FILE (s16 48 kHz mono). PipeWire's pulse server would hand a recorder that names no
# latency its audio in fragments of seconds; a mono recording would be mixed down at +3 dB.
# PipeWire's pulse server, unlike PulseAudio, connects a stream whose device does not exist to
# the default device: record_start fails unless the recorder's stream is on Voxtrel Microphone.
RECORDER=""
# recorder_source: the name of the source the recorder's stream records from.
recorder_source() {
  local index
  index=$(pactl list source-outputs | awk -v pid="$RECORDER" '
    /^\tSource: / { source = $2 }
    $0 ~ "application.process.id = \"" pid "\"" { print source }')
  [ -n "$index" ] && pactl list short sources | awk -v i="$index" '$1 == i { print $2 }'
}
record_start() {
  parec -d voxtrel_microphone --raw --format=s16le --rate=48000 --channels=2 \
    --latency-msec=100 >"$WORK/stereo.raw" &
  RECORDER=$!
  local i
  for i in $(seq 1 50); do
    [ -n "$(recorder_source)" ] && break
    sleep 0.1
  done
  [ "$(recorder_source)" = voxtrel_microphone ]
}
record_stop() {
  # What is still on its way through the sink and the source.
  sleep 0.5
  kill "$RECORDER"
  wait "$RECORDER"
  sox -t raw -r 48000 -e signed -b 16 -c 2 "$WORK/stereo.raw" -t raw -c 1 "$1" remix 1
}
# tone_arrives WHAT PEAK: a 1 kHz tone at PEAK in what was recorded.
tone_arrives() {
  python3 "$ROOT/tests/browser_phone/tone_check.py" "$1" 1000 1 "$2" 1.0
}
sox -q -n -r 48000 -c 2 -b 16 "$WORK/tone.wav" synth 4 sine 1000 vol 0.25
# record_refused WHAT: the recorder is on another source; what it heard proves nothing.
record_refused() {
  bad "$1: the recorder records from Voxtrel Microphone (it got '$(recorder_source)')"
  kill "$RECORDER"
  wait "$RECORDER"
}
# tone_through_microphone NAME: the tone played into the microphone's sink, recorded from it.
tone_through_microphone() {
  record_start || { record_refused "$1"; return; }
  paplay -d voxtrel_virtual_mic "$WORK/tone.wav"
  record_stop "$WORK/$1.raw"
  expect "$1: the tone played into its sink is recorded from Voxtrel Microphone" \
    tone_arrives "$WORK/$1.raw" 0.25
}

# phone_stream SECONDS: voxtrel-phone pairs by code and streams a 1 kHz tone at -12 dBFS.
phone_stream() {
  local info
  info=$(call get_connection_info)
  "$PHONE" --data-dir "$WORK/phone" stream --address "127.0.0.1:$(field controlPort <<<"$info")" \
    --code "$(field pairingCode <<<"$info")" --source tone --tone-hz 1000 --level -12 \
    --duration "$1" --no-stdin >>"$WORK/phone.out" 2>&1
}
# playback_sink: the sink the desktop's stream plays into, if it has one.
playback_sink() {
  local index
  index=$(pactl list sink-inputs | awk '
    /^\tSink: / { sink = $2 }
    /media.name = "Voxtrel playback"/ { print sink }')
  [ -n "$index" ] && pactl list short sinks | awk -v i="$index" '$1 == i { print $2 }'
}
# until_true COMMAND...: waits up to 15 s for the command to succeed.
until_true() {
  for _ in $(seq 1 150); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
desktop_ready() { test "$(call get_audio_status | field virtualDriverReady)" = True; }
plays_into() { test "$(playback_sink)" = "$1"; }
# silent FILE: over a second of s16 audio, none of it louder than -40 dBFS.
silent() {
  python3 -c 'import array,sys; a=array.array("h"); a.frombytes(open(sys.argv[1],"rb").read())
sys.exit(0 if len(a) > 48000 and max(map(abs, a)) < 328 else 1)' "$1"
}

echo "== the one-click microphone, made by the desktop program"
expect "no microphone before" test "$(sources | grep -c voxtrel)" = 0
start_desktop || { cat "$WORK/desktop.log"; exit 1; }
installed=$(call install_virtual_driver | field status)
expect "install answers installed (got $installed)" test "$installed" = installed
expect "a recording client lists Voxtrel Microphone, not as a monitor" has_source "$MIC_ROW"
expect "its sink exists" has_sink voxtrel_virtual_mic
expect "the drop-in for pipewire-pulse was written" test -f "$DROP_IN"
expect "no PulseAudio default.pa was written" test ! -e "$CONFIG/pulse/default.pa"
again=$(call install_virtual_driver | field status)
expect "a second install finds it (got $again)" test "$again" = already_installed
expect "and loads nothing more" test "$(marked_modules)" = 2
ready=$(call refresh_virtual_driver_binding | field virtualDriverReady)
expect "the desktop binds its sink (ready: $ready)" test "$ready" = True
tone_through_microphone "made-by-install"

echo "== a phone's tone, through the desktop, into Voxtrel Microphone"
if record_start; then
  phone_stream 5
  expect "the phone streamed" test $? = 0
  record_stop "$WORK/phone.raw"
  # -12 dBFS (0.251) times the desktop's playback gain at 100 % (1.6, audio_runtime/levels.cpp).
  expect "the phone's tone is recorded from Voxtrel Microphone" tone_arrives "$WORK/phone.raw" 0.402
else
  record_refused "phone"
fi
stop_desktop

echo "== a new log-in: the drop-in brings it back"
pipewire_restart || exit 1
expect "Voxtrel Microphone is back after the restart" has_source "$MIC_ROW"
expect "its sink too" has_sink voxtrel_virtual_mic
expect "both carry the install's mark" test "$(marked_modules)" = 2
tone_through_microphone "after-restart"

echo "== a desktop started after the log-in binds it; removing it mid-stream silences the phone"
start_desktop || { cat "$WORK/desktop.log"; exit 1; }
expect "the desktop binds the microphone the drop-in brought back" until_true desktop_ready
phone_stream 12 &
phone_pid=$!
expect "the phone's stream plays into the microphone's sink" \
  until_true plays_into voxtrel_virtual_mic
pactl load-module module-null-sink sink_name=hand_made >/dev/null
desktop --remove-virtual-microphone >"$WORK/remove.out" 2>&1
expect "the removal succeeded" test $? = 0
expect "it reports the drop-in" \
  grep -qF "configuration taken back out of $DROP_IN" "$WORK/remove.out"
expect "Voxtrel Microphone is gone" test "$(sources | grep -c voxtrel)" = 0
expect "its sink too" no_sink voxtrel_virtual_mic
expect "the drop-in is gone" test ! -e "$DROP_IN"
expect "a sink made by hand stays" has_sink hand_made
# The desktop's stream must end with its device, not move to another one: PipeWire's pulse
# server honours the stream's no-move flag as PulseAudio does.
timeout 2 parec -d speakers.monitor --raw --format=s16le --rate=48000 --channels=1 \
  --latency-msec=100 >"$WORK/speakers.raw"
expect "the phone was still streaming meanwhile" kill -0 "$phone_pid"
expect "no stream of the desktop went to another sink (got '$(playback_sink)')" \
  test -z "$(playback_sink)"
expect "the speakers stayed silent" silent "$WORK/speakers.raw"
wait "$phone_pid"
stop_desktop
desktop --remove-virtual-microphone >"$WORK/remove-again.out" 2>&1
expect "a second removal finds nothing" \
  grep -qx "no Voxtrel Microphone made by this program was found" "$WORK/remove-again.out"
pipewire_restart || exit 1
expect "after another restart it stays gone" test "$(sources | grep -c voxtrel)" = 0

report virtual_microphone_pipewire_test "$WORK"
