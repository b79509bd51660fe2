#!/usr/bin/env bash
# Sets everything up and starts tunevox; an optional audio file is loaded and played at start.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
exec "$root/build/tunevox" "$@"
