#!/usr/bin/env bash
# Sets everything up and starts tunevox; an optional audio file is loaded and played at start.
# Only the program is built, so the first start does not wait for the tests.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake --build "$root/build" --parallel "$(nproc)" --target tunevox
exec "$root/build/tunevox" "$@"
