#!/bin/bash
# Trains the neural noise suppressor and evaluates it against speexdsp:
#   bash tools/denoise/train.sh            (as root, or with sudo available, for apt-get)
# Steps: install the Debian packages (PyTorch, data packages with speech, noise and room responses),
# build the training mixtures, train for TRAIN_MINUTES (default 40) on one thread starting from the
# committed weights (FROM_SCRATCH=1 starts from random weights), export the final network to
# src/mic/neural_suppressor_weights.bin, build the evaluation set and the C++ evaluation program,
# and print the comparison table (also written to $WORK/eval_table.md).
# Work files (decoded audio, dataset, checkpoints) go to $TUNEVOX_DENOISE_WORK, by default
# ~/.cache/tunevox-denoise. RESUME=1 continues an interrupted training from its checkpoint (the
# dataset is kept there too, so a later session goes straight on).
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
          klettres-data ktuberling-data hedgewars-data tuxpaint-stamps-default
          asterisk-core-sounds-en-wav asterisk-core-sounds-en-g722 asterisk-core-sounds-fr-wav
          asterisk-core-sounds-es-wav asterisk-core-sounds-it-wav asterisk-prompt-it-menardi-wav
          wesnoth-1.16-data bucklespring-data sonic-pi-samples lincity-ng-data pingus-data xmoto-data
          asterisk-moh-opsound-wav jconvolver-config-files megaglest-data asterisk-prompt-es-co
          asterisk-prompt-fr-armelle
          # the second development set
          warzone2100-data openttd-opensfx
          # evaluation only
          kajongg asterisk-core-sounds-ru-wav tuxfootball colobot-common-sounds wesnoth-1.16-music)
missing=()
for p in "${PACKAGES[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get update
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

mkdir -p "$WORK"
cd "$HERE"
# Two sets of mixtures from different seeds; the last twentieth of the first validates.
[ -f "$WORK/dataset5.npz" ] || nice -n 10 $PY make_dataset.py --sequences 2400 --seed 3 --out dataset5.npz
[ -f "$WORK/dataset6.npz" ] || nice -n 10 $PY make_dataset.py --sequences 4800 --seed 4 --out dataset6.npz
# From the committed weights: the new feature columns of the first layer start at zero when the
# committed weights predate them.
INIT=(--init "$ROOT/src/mic/neural_suppressor_weights.bin")
[ -n "${FROM_SCRATCH:-}" ] && INIT=()
[ -n "${RESUME:-}" ] && INIT=(--resume)
# One cosine schedule over TRAIN_MINUTES; taking away voice costs 3 + 6·g⁴ times as much as leaving
# noise, and each sequence's voice level lost beyond the allowance (less 0.1 dB) costs 2 per dB².
# The network as it stands at the end is exported: the level term on the few validation sequences
# is too uneven to pick a checkpoint by.
nice -n 10 $PY train.py --minutes "${TRAIN_MINUTES:-40}" --data dataset5.npz dataset6.npz --tag _v5 \
    --lr 5e-4 --voice-weight 3 --keep-weight 6 --level-weight 2 "${INIT[@]}"
$PY export.py --model "$WORK/checkpoint_v5.pt"
$PY make_eval.py
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target denoise_bench -j2
"$BUILD/bench/denoise_bench" --eval "$WORK/eval" | tee "$WORK/eval_table.md"
"$BUILD/bench/denoise_bench" --benchmark_min_time=2 | tee -a "$WORK/eval_table.md"
