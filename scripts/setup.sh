#!/usr/bin/env bash
# Installs the Debian packages tunevox needs (only the missing ones) and configures a release build
# in build/. Safe to run again: it does only what is left to do.
#   setup.sh          the program alone: build and run packages, no tests or benchmarks
#   setup.sh --tests  also the test and benchmark packages, and a build with every test
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

lists=(scripts/packages.txt)
tests=OFF
if [ "${1-}" = "--tests" ]; then
  lists+=(scripts/packages-test.txt)
  tests=ON
fi

mapfile -t wanted < <(cat "${lists[@]}" | grep -vE '^\s*(#|$)')
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
fi

if [ "$tests" = ON ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTUNEVOX_TESTS=ON -DTUNEVOX_BENCH=ON >/dev/null
elif [ ! -f build/CMakeCache.txt ]; then
  # A first build for running only: no test or benchmark library is needed or built.
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTUNEVOX_TESTS=OFF -DTUNEVOX_BENCH=OFF >/dev/null
else
  # Keep whatever an earlier run configured (a developer's build with tests stays one).
  cmake -S . -B build >/dev/null
fi
