#!/usr/bin/env bash
# Sets everything up and runs every test: the release build's test programs (unit and whole-program
# tests), then the real-time tests again under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
cd "$root"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUNEVOX_TSAN=ON >/dev/null
cmake --build build-tsan --parallel "$(nproc)" --target tsan_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -L tsan

ctest --test-dir build --output-on-failure --timeout 600
