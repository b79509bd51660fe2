"""Runs the trained network in Python over a WAV file the way the C++ suppressor does (960-sample
sine window, 480 hop, the comb filter on the fundamental, gains per bin, overlap-add, output one
frame late) and compares with a C++ output file if given. Used to check that
src/mic/neural_suppressor.cpp computes what was trained:
    python3 reference.py noisy.wav [cpp_output.wav]   (cpp output: lined up, as denoise_bench writes)"""

import sys

import numpy as np
import torch
from scipy.io import wavfile

import features as F
import export


def suppress(x):
    """x: samples in ±32768; returns the output lined up with the input (lag removed)."""
    net = export.read(export.DEFAULT_OUT)
    w = F.band_weights()
    spec = F.stft(x)
    with torch.no_grad():
        g = net(torch.from_numpy(F.features(x, spec, w))[None])[0].numpy().astype(np.float64)
    # Frame t's history ends with input frame t: samples [480 (t+1) - HISTORY, 480 (t+1)).
    padded = np.concatenate([np.zeros(F.HISTORY, np.float32), x.astype(np.float32)])
    bin_gains = F.BinGains()
    y = np.zeros((len(spec), F.WINDOW))
    for t in range(len(spec)):
        history = padded[(t + 1) * F.FRAME:(t + 1) * F.FRAME + F.HISTORY]
        bins = spec[t].astype(np.complex128)
        period = F.find_period(history)
        if period:
            earlier = history[F.HISTORY - F.WINDOW - period:F.HISTORY - period] * F.window()
            bins = F.pitch_filter(bins, np.fft.rfft(earlier.astype(np.float64)), g[t], w)
        y[t] = np.fft.irfft(bins * bin_gains(bins, g[t], w), F.WINDOW) * F.window()
    out = np.zeros((len(spec) + 1) * F.FRAME)
    for t in range(len(spec)):
        out[t * F.FRAME:(t + 2) * F.FRAME] += y[t]
    return out[F.FRAME:F.FRAME + len(spec) * F.FRAME - F.FRAME]  # window t covers frame t-1 and t


def main():
    rate, x = wavfile.read(sys.argv[1])
    y = suppress(x.astype(np.float32) * 32768) / 32768
    if len(sys.argv) > 2:
        _, c = wavfile.read(sys.argv[2])
        n = min(len(c), len(y))
        err = np.max(np.abs(c[:n] - y[:n]))
        print(f"{n} samples, largest difference {err:.2e}, output peak {np.max(np.abs(y)):.3f}")


if __name__ == "__main__":
    main()
