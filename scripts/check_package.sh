#!/usr/bin/env bash
# Builds the Debian package from build/, installs it as a user would (apt, resolving its
# dependencies), checks that the installed program answers, renders a file and opens its window
# under a virtual display, then removes the package and checks that nothing of it is left.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root/build"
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

DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "./$deb" >/dev/null
test -x /usr/bin/tunevox
test -f /usr/share/applications/org.tunevox.Tunevox.desktop
test -f /usr/share/metainfo/org.tunevox.Tunevox.metainfo.xml
test -f /usr/share/icons/hicolor/scalable/apps/org.tunevox.Tunevox.svg
test -f /usr/share/icons/hicolor/256x256/apps/org.tunevox.Tunevox.png
/usr/bin/tunevox --version

# --render: one second of a tone, a tone back.
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=1" -ac 2 -ar 44100 "$work/tone.wav"
/usr/bin/tunevox --render "$work/tone.wav" "$work/out.wav" --key 2 --rate 48000
test -s "$work/out.wav"

# The window: the installed program must open "튠복스" on a display of its own.
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do DISPLAY=$display xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
HOME="$work" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=dummy DISPLAY=$display \
  timeout -s KILL 60 /usr/bin/tunevox "$work/tone.wav" >"$work/log" 2>&1 &
program=$!
found=""
for _ in $(seq 300); do
  if DISPLAY=$display xdotool search --name "튠복스" >/dev/null 2>&1; then found=yes; break; fi
  sleep 0.1
done
kill "$program" 2>/dev/null || true
wait "$program" 2>/dev/null || true
if [ -z "$found" ]; then
  echo "check_package: the installed tunevox opened no window" >&2
  cat "$work/log" >&2
  exit 1
fi
echo "package: the installed program opened its window"

DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq tunevox >/dev/null
if [ -e /usr/bin/tunevox ] || [ -e /usr/share/applications/org.tunevox.Tunevox.desktop ]; then
  echo "check_package: files left after removal" >&2
  exit 1
fi
echo "package: installed, ran and removed cleanly"
