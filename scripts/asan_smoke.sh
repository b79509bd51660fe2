#!/usr/bin/env bash
# A short whole-program run of the AddressSanitizer + UndefinedBehaviorSanitizer build: the window
# on a virtual display with a PulseAudio of its own (sink and microphone), a song played, the
# microphone switched on and off, the output device switched, then SIGTERM. Fails on any sanitizer
# report, on a program that does not show the song or does not end cleanly. About half a minute.
# Usage: scripts/asan_smoke.sh [build-asan]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary="$root/${1:-build-asan}/tunevox"
test -x "$binary"
work=$(mktemp -d /tmp/tunevox-asan-smoke-XXXXXX)
xvfb_pid=""
program=""
cleanup() {
  [ -n "$program" ] && kill -KILL "$program" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  if [ -f "$work/run/pulse/pid" ]; then kill "$(cat "$work/run/pulse/pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/run" "$work/home"
chmod 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home"
cat >"$work/custom.pa" <<EOF
load-module module-native-protocol-unix
load-module module-null-sink sink_name=smoke_out rate=48000 channels=2 sink_properties=device.description=smoke-speaker
load-module module-sine-source source_name=smoke_mic rate=48000 frequency=440
set-default-sink smoke_out
set-default-source smoke_mic
EOF
timeout 20 pulseaudio -D --system=false --exit-idle-time=-1 -n -F "$work/custom.pa" \
  --log-target=file:"$work/pulse.log"

display=":$((200 + RANDOM % 100))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
ffmpeg -loglevel error -f lavfi -i "sine=frequency=330:duration=20" -ac 2 -ar 44100 "$work/song.wav"

ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  DISPLAY=$display SDL_AUDIODRIVER=pulseaudio TUNEVOX_FRAME_LOG="$work/frames.log" \
  TUNEVOX_LYRICS_URL=http://127.0.0.1:9 TUNEVOX_RELEASES_URL=http://127.0.0.1:9 \
  TUNEVOX_VIDEO_URL=http://127.0.0.1:9 \
  timeout -s KILL 120 "$binary" "$work/song.wav" >"$work/out.log" 2>"$work/err.log" &
program=$!

fail() {
  echo "asan_smoke: $1" >&2
  cat "$work/err.log" >&2 || true
  exit 1
}
shown=""
for _ in $(seq 600); do
  if grep -qP '^title\t.*\tsong$' "$work/frames.log" 2>/dev/null; then shown=yes; break; fi
  kill -0 "$program" 2>/dev/null || fail "the program ended before it showed the song"
  sleep 0.1
done
[ -n "$shown" ] || fail "the song was not shown"

window=$(DISPLAY=$display xdotool search --class tunevox | head -n1)
[ -n "$window" ] || fail "no window"
width=$(DISPLAY=$display xdotool getwindowgeometry --shell "$window" | sed -n 's/^WIDTH=//p')
click() {  # x in the right column, y from the window's top
  DISPLAY=$display xdotool mousemove --window "$window" $((width - 350 + $1)) "$2" click 1
  sleep 1
}
sleep 2
click 60 348   # the microphone on
sleep 2
click 60 348   # and off again
click 183 545  # the "출력" combo box
click 183 591  # its second entry: the sink by name (the engine restarts)
sleep 3
kill -0 "$program" 2>/dev/null || fail "the program ended during the run"
kill -TERM "$program"
code=0
wait "$program" || code=$?
program=""
if grep -qE 'ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer' "$work/err.log"; then
  fail "sanitizer report"
fi
[ "$code" -eq 0 ] || fail "exit code $code after SIGTERM"
echo "asan_smoke: played, switched the microphone and the device, ended cleanly; no sanitizer report"
