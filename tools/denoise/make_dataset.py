"""Builds the training set: mixtures of speech and synthetic singing with real and synthetic noise at
many levels, some reverberant, turned into features and ideal band gains.
Writes dataset.npz into the work folder (see sources.cache_dir)."""

import argparse
import multiprocessing
import os
import sys
import time

import numpy as np

import features as F
import sources as S


def equalise(rng, x_list):
    """The same random microphone colouring (±6 dB, smooth) applied to each signal in x_list."""
    n = len(x_list[0])
    f = np.fft.rfftfreq(n, 1 / S.SR)
    lf = np.log2(np.maximum(f, 20.0))
    g = np.zeros_like(f)
    for _ in range(3):
        g += rng.uniform(-6, 6) * np.exp(-0.5 * ((lf - rng.uniform(6, 14)) / rng.uniform(0.5, 2.0)) ** 2)
    h = 10 ** (g / 20)
    return [np.fft.irfft(np.fft.rfft(x) * h, n).astype(np.float32) for x in x_list]


def mixture(rng, pools, n, singing_pool):
    r = rng.random()
    if r < 0.5:
        clean = pools.talk(rng, n)
    elif r < 0.86:
        clean = singing_pool[rng.integers(len(singing_pool))]
        s = rng.integers(0, len(clean) - n)
        clean = clean[s:s + n].copy()
    elif r < 0.93:
        clean = pools.talk(rng, n) + singing_pool[rng.integers(len(singing_pool))][:n] * rng.uniform(0.3, 1)
    else:
        clean = np.zeros(n, np.float32)
    if rng.random() < 0.5:
        clean = pools.reverb(rng, clean)
    r = rng.random()
    if r < 0.5:
        noise = pools.real_noise(rng, n)
    elif r < 0.9:
        noise = S.synthetic_noise(rng, n)
    else:
        noise = pools.real_noise(rng, n) + S.synthetic_noise(rng, n) * rng.uniform(0.2, 1.0)
    if rng.random() < 0.5:
        clean, noise = equalise(rng, [clean, noise])
    level_db = rng.uniform(-42, -12)  # voice level, dBFS RMS over its active part
    active = np.abs(clean) > 0.05 * np.max(np.abs(clean)) if np.any(clean) else None
    if active is not None:
        clean = clean * (32768 * 10 ** (level_db / 20) / (S.rms(clean[active]) + 1e-9))
        # A sixth of the voices come noise-free (or nearly): the network must leave a clean voice alone.
        r = rng.random()
        snr = rng.uniform(-5, 25) if r > 1 / 6 else (rng.uniform(30, 45) if r > 1 / 12 else 80.0)
        noise = noise * (S.rms(clean[active]) / (S.rms(noise) + 1e-9) * 10 ** (-snr / 20))
    else:
        noise = noise * 32768 * 10 ** (rng.uniform(-70, -20) / 20) / (S.rms(noise) + 1e-9)
    return clean.astype(np.float32), noise.astype(np.float32)


def build(pools, seed, babble, sequences, frames, name):
    """One set of mixtures from one seed, written as name in the work folder."""
    t0 = time.time()
    rng = np.random.default_rng(seed)
    pools.babble_share = babble
    n = frames * F.FRAME
    singing = [S.sing(rng, 12.0) for _ in range(max(40, sequences // 20))]
    print(f"{name}: {len(singing)} sung phrases ({time.time() - t0:.0f} s)", flush=True)
    w = F.band_weights()
    X = np.zeros((sequences, frames, F.FEATURES), np.float16)
    G = np.zeros((sequences, frames, F.BANDS), np.float16)
    M = np.zeros((sequences, frames, F.BANDS), np.uint8)
    for i in range(sequences):
        clean, noise = mixture(rng, pools, n, singing)
        mix = clean + noise
        cs, ms = F.stft(clean), F.stft(mix)
        X[i] = F.features(mix, ms, w)
        G[i], M[i] = F.ideal_gains(cs, ms, w)
        if i % 400 == 0:
            print(f"{name}: sequence {i} ({time.time() - t0:.0f} s)", flush=True)
    out = os.path.join(S.cache_dir(), name)
    np.savez(out[:-4] + ".part.npz", x=X, g=G, m=M)
    os.replace(out[:-4] + ".part.npz", out)
    print(f"wrote {out} ({time.time() - t0:.0f} s)", flush=True)


POOLS = None  # the decoded material, shared by forked workers


def build_job(job):
    build(POOLS, *job)


def main():
    global POOLS
    ap = argparse.ArgumentParser()
    ap.add_argument("--sequences", type=int, default=2400)
    ap.add_argument("--frames", type=int, default=400)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--babble", type=float, default=0.0,
                    help="share of the real noises that are a crowd of talkers")
    ap.add_argument("--out", default="dataset.npz", help="file name in the work folder")
    ap.add_argument("--voices", help="only these speech groups, as positions in sources.SPEECH_TRAIN_GROUPS "
                                     "counted from 0 (\"0-9,10\"); a group listed twice is drawn twice as often")
    ap.add_argument("--sets", nargs="+", metavar="SEED:BABBLE",
                    help="several sets at once, dsSEED.npz each (one process each, sharing the decoded "
                         "material); --seed, --babble and --out are then not used")
    args = ap.parse_args()
    t0 = time.time()
    groups = S.SPEECH_TRAIN_GROUPS
    if args.voices:
        picked = []
        try:
            for part in args.voices.split(","):
                first, _, last = part.partition("-")
                picked += range(int(first), int(last or first) + 1)
        except ValueError:
            picked = []
        if not picked or max(picked) >= len(groups) or min(picked) < 0:
            sys.exit(f"--voices: positions from 0 to {len(groups) - 1}, as in \"0-9,10\"")
        groups = [groups[i] for i in picked]
    POOLS = S.Pools(groups, S.NOISE_TRAIN_GLOBS)
    print(f"speech clips {POOLS.speech_clips()} in {len(POOLS.speech)} groups, noises {len(POOLS.noise)}, "
          f"clicks {len(POOLS.clicks)}, "
          f"rooms {len(POOLS.irs)} ({time.time() - t0:.0f} s)", flush=True)
    if not POOLS.speech or not POOLS.noise:
        sys.exit("speech or noise material missing: are the Debian data packages installed?")
    if not args.sets:
        build(POOLS, args.seed, args.babble, args.sequences, args.frames, args.out)
        return
    jobs = []
    for spec in args.sets:
        seed, babble = spec.split(":")
        jobs.append((int(seed), float(babble), args.sequences, args.frames, f"ds{seed}.npz"))
    with multiprocessing.get_context("fork").Pool(len(jobs)) as workers:
        workers.map(build_job, jobs, chunksize=1)


if __name__ == "__main__":
    main()
