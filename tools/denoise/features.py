"""Frame analysis shared by training and export: the band layout, the 160 input features and the
ideal band gains. src/mic/neural_suppressor.cpp computes the same features frame by frame; keep the
two in step (constants are repeated there with the same names)."""

import numpy as np
import scipy.fft

SAMPLE_RATE = 48000
FRAME = 480            # hop, samples; one call of the suppressor
WINDOW = 2 * FRAME     # analysis window, samples
BINS = WINDOW // 2 + 1  # 481 bins, 50 Hz apart
BANDS = 32
FEATURES = 5 * BANDS   # log energy, its change, height above the noise floor, flatness, periodicity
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


def features(x, spec, w=None):
    """The network's input for each frame of signal x (spec = stft(x)), [frames, FEATURES], before
    normalisation."""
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
    rho = pitch_correlation(x, spec, w)
    return np.concatenate([loge, delta, loge - floor, flat, rho], axis=1).astype(np.float32)


def ideal_gains(clean_spec, mix_spec, w=None):
    """Target band gains in 0..1 and a mask of the bands that carry any sound."""
    w = band_weights() if w is None else w
    ec = band_energy(clean_spec, w)
    em = band_energy(mix_spec, w)
    g = np.sqrt(np.clip(ec / np.maximum(em, 1e-9), 0.0, 1.0))
    mask = (em > 50.0 * w.sum(axis=1)[None, :]).astype(np.float32)  # about -90 dBFS per bin
    return g.astype(np.float32), mask


# After the network: a comb filter on the fundamental and gains per bin. The network is trained on
# band gains alone; these two steps refine how the gains are applied (neural_suppressor.cpp).
PITCH_DECIMATION = 4   # the period is searched on sums of 4 samples (12 kHz) ...
PITCH_MIN_LAG = 12     # ... between 1 kHz ...
PITCH_MAX_LAG = 192    # ... and 62.5 Hz, then refined at the full rate
HISTORY = WINDOW + PITCH_DECIMATION * (PITCH_MAX_LAG + 2)  # samples kept: the window and one period
NOISE_SMOOTHING = 0.7     # per-bin power smoothing over frames
NOISE_OVERESTIMATE = 3.0  # the per-bin floor, taken this many times, is the noise
BIN_FLOOR_RISE = 10.0 ** FLOOR_RISE
BIN_FLOOR_START = 1e30
BIN_FLOOR_LOW = 1.0
EXCESS_FLOOR = 1e-3
TINY = 1e-9


def find_period(history):
    """The period of the last WINDOW samples of history (HISTORY samples), or 0 if nothing repeats."""
    from numpy.lib.stride_tricks import sliding_window_view
    d = history.astype(np.float32).reshape(-1, PITCH_DECIMATION).sum(axis=1).astype(np.float64)
    dw = WINDOW // PITCH_DECIMATION
    start = len(d) - dw
    cur = d[start:]
    e0 = cur @ cur
    if e0 <= 0:
        return 0
    lags = np.arange(PITCH_MIN_LAG, PITCH_MAX_LAG + 1)
    delayed = sliding_window_view(d, dw)[start - lags]
    num = delayed @ cur
    score = np.where(num > 0, num * num / (e0 * np.maximum((delayed ** 2).sum(1), 1e-9)), 0.0)
    if not np.any(score > 0):
        return 0
    centre = int(lags[np.argmax(score)]) * PITCH_DECIMATION
    h = history.astype(np.float64)
    cur = h[-WINDOW:]
    lags = np.arange(centre - PITCH_DECIMATION + 1, centre + PITCH_DECIMATION)
    delayed = sliding_window_view(h, WINDOW)[len(h) - WINDOW - lags]
    num = delayed @ cur
    score = np.where(num > 0, num * num / ((cur @ cur) * np.maximum((delayed ** 2).sum(1), 1e-9)), 0.0)
    return int(lags[np.argmax(score)]) if np.any(score > 0) else 0


def pitch_filter(x, p, g, w):
    """Comb filter: x (one frame's bins) plus, per band, as much of p (the window one period
    earlier) as the band repeats beyond what its gain g says is voice; band energies kept."""
    ex = (np.abs(x) ** 2) @ w.T
    ep = (np.abs(p) ** 2) @ w.T
    exp = (x.real * p.real + x.imag * p.imag) @ w.T
    rho = np.maximum(0.0, exp / np.sqrt(ex * ep + TINY))
    v = np.where(rho > g, 1.0, rho * rho * (1 - g * g) / (0.001 + g * g * (1 - rho * rho)))
    v = v * (1 - g * g)
    r = np.sqrt(np.clip(v, 0.0, 1.0)) * np.sqrt(ex / (ep + TINY))
    y = x + (r @ w) * p
    norm = np.sqrt(ex / ((np.abs(y) ** 2) @ w.T + TINY))
    return y * (norm @ w)


class BinGains:
    """Per-bin gains: each band keeps the energy its gain leaves, shared among its bins by how far
    each rises above its own tracked noise floor."""

    def __init__(self):
        self.smoothed = np.zeros(BINS)
        self.floor = np.full(BINS, BIN_FLOOR_START)

    def __call__(self, x, g, w):
        p = np.abs(x) ** 2
        s = NOISE_SMOOTHING * self.smoothed + (1 - NOISE_SMOOTHING) * p
        self.smoothed = np.where(s > TINY, s, 0.0)
        self.floor = np.minimum(self.smoothed, np.maximum(self.floor, BIN_FLOOR_LOW) * BIN_FLOOR_RISE)
        excess = np.maximum(p - NOISE_OVERESTIMATE * self.floor, EXCESS_FLOOR * p)
        ratio = g * g * (p @ w.T + TINY) / (excess @ w.T + TINY)
        return np.minimum(1.0, np.sqrt((ratio @ w) * excess / (p + TINY)))



def pitch_correlation(x, spec, w=None):
    """Per frame and band, the normalised correlation of the window with the window one period
    earlier (find_period), [frames, BANDS]; 0 where no period is found."""
    w = band_weights() if w is None else w
    padded = np.concatenate([np.zeros(HISTORY, np.float32), x.astype(np.float32)])
    rho = np.zeros((len(spec), BANDS))
    win = window().astype(np.float64)
    for t in range(len(spec)):
        history = padded[(t + 1) * FRAME:(t + 1) * FRAME + HISTORY]
        period = find_period(history)
        if not period:
            continue
        p = np.fft.rfft(history[HISTORY - WINDOW - period:HISTORY - period] * win)
        xs = spec[t]
        ex = (np.abs(xs) ** 2) @ w.T
        ep = (np.abs(p) ** 2) @ w.T
        rho[t] = ((xs.real * p.real + xs.imag * p.imag) @ w.T) / np.sqrt(ex * ep + TINY)
    return rho.astype(np.float32)
