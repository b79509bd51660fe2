"""Frame analysis shared by training and export: the band layout, the 128 input features and the
ideal band gains. src/mic/neural_suppressor.cpp computes the same features frame by frame; keep the
two in step (constants are repeated there with the same names)."""

import numpy as np
import scipy.fft

SAMPLE_RATE = 48000
FRAME = 480            # hop, samples; one call of the suppressor
WINDOW = 2 * FRAME     # analysis window, samples
BINS = WINDOW // 2 + 1  # 481 bins, 50 Hz apart
BANDS = 32
FEATURES = 4 * BANDS   # log energy, its change, height above the noise floor, flatness
TOP_HZ = 20000.0       # centre of the last band; above it the last band's gain holds
ENERGY_FLOOR = 1.0     # added before the logarithm (±32768 scale), so silence reads 0
FLOOR_RISE = 0.003     # noise-floor tracker: rise per frame, log10 units (0.03 dB/frame = 3 dB/s)
FLOOR_START = 20.0     # above any real log energy, so the first frame sets the floor


def window():
    """Sine window: analysis and synthesis both use it; its square overlap-adds to 1 at a 50 % hop."""
    n = np.arange(WINDOW, dtype=np.float64)
    return np.sin(np.pi * (n + 0.5) / WINDOW).astype(np.float32)


def band_centres():
    """Band centres in bins, spaced evenly on the mel scale from 0 to TOP_HZ, at least one bin apart."""
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    imel = lambda m: 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    m = np.linspace(0.0, mel(TOP_HZ), BANDS)
    bins = np.round(imel(m) / (SAMPLE_RATE / WINDOW)).astype(int)
    for i in range(1, BANDS):
        bins[i] = max(bins[i], bins[i - 1] + 1)
    return bins


def band_weights():
    """Triangular bands [BANDS, BINS]: each bin's weights add to 1, the last band holds to the top."""
    c = band_centres()
    w = np.zeros((BANDS, BINS), dtype=np.float32)
    for b in range(BANDS):
        for k in range(BINS):
            if b > 0 and c[b - 1] <= k < c[b]:
                w[b, k] = (k - c[b - 1]) / (c[b] - c[b - 1])
            elif b < BANDS - 1 and c[b] <= k < c[b + 1]:
                w[b, k] = (c[b + 1] - k) / (c[b + 1] - c[b])
            elif b == BANDS - 1 and k >= c[b]:
                w[b, k] = 1.0
            elif b == 0 and k < c[0]:
                w[b, k] = 1.0
    return w


def stft(x):
    """Frames of a signal as the suppressor sees them: frame t covers samples [480 (t-1), 480 (t+1)),
    with 480 zeros before the start. Returns complex [frames, BINS]; frames = len(x) // FRAME."""
    frames = len(x) // FRAME
    padded = np.concatenate([np.zeros(FRAME, np.float32), x[: frames * FRAME].astype(np.float32)])
    idx = np.arange(frames)[:, None] * FRAME + np.arange(WINDOW)[None, :]
    return scipy.fft.rfft(padded[idx] * window()[None, :], axis=1)


def band_energy(spec, w=None):
    w = band_weights() if w is None else w
    return (np.abs(spec) ** 2) @ w.T


def features(spec, w=None):
    """The network's input for each frame, [frames, FEATURES], before normalisation."""
    w = band_weights() if w is None else w
    p = (np.abs(spec) ** 2).astype(np.float64)
    e = p @ w.T
    loge = np.log10(e + ENERGY_FLOOR)
    delta = np.diff(loge, axis=0, prepend=np.zeros((1, BANDS)))
    floor = np.empty_like(loge)
    f = np.full(BANDS, FLOOR_START)
    for t in range(loge.shape[0]):
        f = np.minimum(loge[t], f + FLOOR_RISE)
        floor[t] = f
    wsum = w.sum(axis=1)
    mean_log = (np.log10(p + ENERGY_FLOOR) @ w.T) / wsum
    flat = mean_log - np.log10(e / wsum + ENERGY_FLOOR)
    return np.concatenate([loge, delta, loge - floor, flat], axis=1).astype(np.float32)


def ideal_gains(clean_spec, mix_spec, w=None):
    """Target band gains in 0..1 and a mask of the bands that carry any sound."""
    w = band_weights() if w is None else w
    ec = band_energy(clean_spec, w)
    em = band_energy(mix_spec, w)
    g = np.sqrt(np.clip(ec / np.maximum(em, 1e-9), 0.0, 1.0))
    mask = (em > 50.0 * w.sum(axis=1)[None, :]).astype(np.float32)  # about -90 dBFS per bin
    return g.astype(np.float32), mask
