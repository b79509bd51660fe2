#!/bin/bash
# Trains the neural noise suppressor from scratch and evaluates it against speexdsp:
#   bash tools/denoise/train.sh            (as root, or with sudo available, for apt-get)
# Steps: install the Debian packages (PyTorch, data packages with speech, noise and room responses),
# build the training mixtures, train for TRAIN_MINUTES (default 40) and refine for TUNE_MINUTES
# (default 15) on one thread, export the weights
# to src/mic/neural_suppressor_weights.bin, build the evaluation set and the C++ evaluation program,
# and print the comparison table (also written to $WORK/eval_table.md).
# Work files (decoded audio, dataset, checkpoints) go to $TUNEVOX_DENOISE_WORK, by default
# ~/.cache/tunevox-denoise. RESUME=1 continues an interrupted training from its checkpoint.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
export TUNEVOX_DENOISE_WORK="${TUNEVOX_DENOISE_WORK:-$HOME/.cache/tunevox-denoise}"
WORK="$TUNEVOX_DENOISE_WORK"
BUILD="${BUILD:-$ROOT/build-denoise}"
# One thread everywhere: training shares the machine.
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1
PY=/usr/bin/python3  # Debian's interpreter, where python3-torch lives
SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo

PACKAGES=(python3-torch libopenblas0-pthread python3-numpy python3-scipy python3-soundfile ffmpeg
          klettres-data ktuberling-data hedgewars-data kajongg wesnoth-1.16-data bucklespring-data
          sonic-pi-samples jconvolver-config-files)
missing=()
for p in "${PACKAGES[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get update
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

mkdir -p "$WORK"
cd "$HERE"
# Two sets of mixtures from different seeds: the first trains from scratch, then both together
# refine the network with a higher cost on taking away voice.
[ -f "$WORK/dataset.npz" ] || nice -n 10 $PY make_dataset.py --sequences 1600 --seed 1
[ -f "$WORK/dataset2.npz" ] || nice -n 10 $PY make_dataset.py --sequences 1600 --seed 2 --out dataset2.npz
nice -n 10 $PY train.py --minutes "${TRAIN_MINUTES:-40}" ${RESUME:+--resume}
nice -n 10 $PY train.py --minutes "${TUNE_MINUTES:-15}" --data dataset.npz dataset2.npz --init "$WORK/best.pt" \
    --voice-weight 4 --lr 5e-4 --tag _tuned
$PY export.py --model "$WORK/best_tuned.pt"
$PY make_eval.py
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target denoise_bench -j2
"$BUILD/bench/denoise_bench" --eval "$WORK/eval" | tee "$WORK/eval_table.md"
"$BUILD/bench/denoise_bench" --benchmark_min_time=2 | tee -a "$WORK/eval_table.md"
