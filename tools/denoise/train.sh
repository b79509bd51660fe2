#!/bin/bash
# Trains the neural noise suppressor and evaluates it against speexdsp:
#   bash tools/denoise/train.sh            (as root, or with sudo available, for apt-get)
# Steps: install the Debian packages (PyTorch, data packages with speech, noise and room responses),
# build the training mixtures (the ten original voice groups; three of the five sets with crowds
# among the real noises), train in two stages on one thread starting from the committed weights
# (INIT_WEIGHTS=file.bin starts from other weights, FROM_SCRATCH=1 from random ones), export the
# network to src/mic/neural_suppressor_weights.bin, build the evaluation set and the C++ evaluation
# program, and print the comparison table (also written to $WORK/eval_table.md).
#   Stage 1, 25 minutes from 5e-4: the per-band loss alone, no level term, so the crowds are learnt.
#   Stage 2, 30 minutes of a 55-minute schedule from 2e-4: the output's segmental SNR (weight 0.05)
#   and the voice level over the bands where the voice dominates (weight 1) join the per-band loss.
# Work files (decoded audio, datasets, checkpoints) go to $TUNEVOX_DENOISE_WORK, by default
# ~/.cache/tunevox-denoise. RESUME=1 continues an interrupted training from its checkpoints (the
# datasets are kept there too, so a later session goes straight on).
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
# Five sets of 2400 mixtures from the ten original voice groups (the GSM prompt groups cost the
# network its steady-noise removal); seeds 5-7 have crowds in a third, a half and a third of their
# real noises. The last twentieth of the first validates.
SETS=(ds3.npz ds4.npz ds5.npz ds6.npz ds7.npz)
have=1; for f in "${SETS[@]}"; do [ -f "$WORK/$f" ] || have=""; done
[ -n "$have" ] || nice -n 10 $PY make_dataset.py --voices 0-9 --sequences 2400 --sets 3:0 4:0 5:0.35 6:0.5 7:0.35
INIT=(--init "${INIT_WEIGHTS:-$ROOT/src/mic/neural_suppressor_weights.bin}")
[ -n "${FROM_SCRATCH:-}" ] && INIT=()
[ -n "${RESUME:-}" ] && [ -f "$WORK/checkpoint_crowd.pt" ] && INIT=(--resume)
# Taking away voice costs 3 + 6·g⁴ times as much as leaving noise, in both stages.
nice -n 10 $PY train.py --minutes 25 --data "${SETS[@]}" --tag _crowd --lr 5e-4 \
    --voice-weight 3 --keep-weight 6 --level-weight 0 "${INIT[@]}"
NEXT=(--init "$WORK/checkpoint_crowd.pt")
[ -n "${RESUME:-}" ] && [ -f "$WORK/checkpoint_seg.pt" ] && NEXT=(--resume)
nice -n 10 $PY train.py --minutes 55 --stop-at 30 --data "${SETS[@]}" --tag _seg --lr 2e-4 \
    --voice-weight 3 --keep-weight 6 --level-weight 1 --level-dominated 0.5 --seg-weight 0.05 "${NEXT[@]}"
$PY export.py --model "$WORK/checkpoint_seg.pt"
$PY make_eval.py
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target denoise_bench -j2
"$BUILD/bench/denoise_bench" --eval "$WORK/eval" | tee "$WORK/eval_table.md"
"$BUILD/bench/denoise_bench" --benchmark_min_time=2 | tee -a "$WORK/eval_table.md"
