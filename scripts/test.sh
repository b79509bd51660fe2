#!/usr/bin/env bash
# Sets everything up and runs every test: the real-time code's tests under ThreadSanitizer (a build
# of its own in build-tsan), then every test program of the release build, unit and whole-program,
# then the Debian package: built, installed, started and removed again.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" --tests
cd "$root"
cmake --build build --parallel "$(nproc)"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUNEVOX_TSAN=ON >/dev/null
cmake --build build-tsan --parallel "$(nproc)" --target tsan_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure --no-tests=error

ctest --test-dir build --output-on-failure --timeout 600

bash scripts/check_package.sh
