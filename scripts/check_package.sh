#!/usr/bin/env bash
# Builds the Debian package from build/, installs it as a user would (apt, resolving its
# dependencies), checks that the installed program answers, renders a file and opens its window
# under a virtual display, then removes the package and checks that nothing of it is left.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root/${TUNEVOX_BUILD_DIR:-build}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

rm -f tunevox_*.deb
cpack -G DEB >/dev/null
deb=$(ls tunevox_*_*.deb)
echo "package: $deb ($(du -k "$deb" | cut -f1) KiB)"
dpkg-deb -f "$deb" Depends

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq "./$deb" >/dev/null
test -x /usr/bin/tunevox
test -f /usr/share/applications/org.tunevox.Tunevox.desktop
test -f /usr/share/metainfo/org.tunevox.Tunevox.metainfo.xml
test -f /usr/share/icons/hicolor/scalable/apps/org.tunevox.Tunevox.svg
test -f /usr/share/icons/hicolor/256x256/apps/org.tunevox.Tunevox.png
test -f /usr/share/doc/tunevox/copyright
# Several files from the file manager: all of them reach the program (the first plays, the rest are
# reserved in order).
grep -qx 'Exec=tunevox %F' /usr/share/applications/org.tunevox.Tunevox.desktop
/usr/bin/tunevox --version

# --render: one second of a tone, a tone back.
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=1" -ac 2 -ar 44100 "$work/tone.wav"
/usr/bin/tunevox --render "$work/tone.wav" "$work/out.wav" --key 2 --rate 48000
test -s "$work/out.wav"

# The window: the installed program must open on a display of its own and show the song's title
# (its frame log says what the window shows), then end cleanly on SIGTERM.
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
HOME="$work" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=dummy DISPLAY=$display \
  TUNEVOX_FRAME_LOG="$work/frames.log" TUNEVOX_LYRICS_URL=http://127.0.0.1:9 \
  timeout -s KILL 120 /usr/bin/tunevox "$work/tone.wav" >"$work/log" 2>&1 &
program=$!
shown=""
for _ in $(seq 900); do
  if grep -qP '^title\t.*\ttone$' "$work/frames.log" 2>/dev/null; then shown=yes; break; fi
  sleep 0.1
done
kill -TERM "$program" 2>/dev/null || true
code=0
wait "$program" || code=$?
if [ -z "$shown" ] || [ "$code" -ne 0 ]; then
  echo "check_package: the installed tunevox did not show the song's title and end cleanly (exit $code)" >&2
  cat "$work/log" >&2
  exit 1
fi
echo "package: the installed program opened its window with the song"

DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 remove -y -qq tunevox >/dev/null
if [ -e /usr/bin/tunevox ] || [ -e /usr/share/applications/org.tunevox.Tunevox.desktop ]; then
  echo "check_package: files left after removal" >&2
  exit 1
fi
echo "package: installed, ran and removed cleanly"
