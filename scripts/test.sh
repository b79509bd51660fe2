#!/usr/bin/env bash
# Sets everything up and runs every test: the real-time code's tests under ThreadSanitizer (a build
# of its own in build-tsan), the unit tests under AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan) and one short run of the whole program built so, a short fixed run of each fuzz
# target on its seeds (build-fuzz, clang), then every test program of the release build, unit and
# whole-program, then the Debian package: built, installed, started and removed again.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" --tests
cd "$root"
cmake --build build --parallel "$(nproc)"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUNEVOX_TSAN=ON >/dev/null
cmake --build build-tsan --parallel "$(nproc)" --target tsan_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure --no-tests=error

# The whole-program tests (label e2e) stay out of the ASan run: they drive the program in real time
# under Xvfb and PulseAudio, which the sanitizers slow down too much; they run in the release build.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUNEVOX_ASAN=ON >/dev/null
cmake --build build-asan --parallel "$(nproc)"
ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
  LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir build-asan --output-on-failure --no-tests=error --timeout 600 -LE e2e
# One short whole-program run of the same build: start, play, microphone, device switch, SIGTERM.
bash scripts/asan_smoke.sh build-asan

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUNEVOX_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build build-fuzz --parallel "$(nproc)" --target fuzz_targets
ctest --test-dir build-fuzz -L fuzz --output-on-failure --no-tests=error --timeout 900 --parallel "$(nproc)"

ctest --test-dir build --output-on-failure --timeout 600

bash scripts/check_package.sh
