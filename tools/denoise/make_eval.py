"""Writes the evaluation set from whole packages that training never sees: speech from kajongg's
voices (wide-band) and the Russian telephone prompts (8 kHz), alternating clip by clip, and
synthetic sung notes from a seed the training never used; mixed with held-out real noise (crowd,
machines, orchestral and game music, changing every 6 s) and with synthetic steady noise at 0, 5 and
15 dB, and clean. Each case is NAME.clean.wav and NAME.noisy.wav (48 kHz mono float); cases.txt lists
them as NAME|description|SNR (dB, or "clean"), in table order."""

import argparse
import os

import numpy as np
from scipy.io import wavfile

import sources as S

SECONDS = 30.0
LEVEL_DB = -26.0  # voice level, dBFS RMS over its active part


# The held-out noise packages in turns: crowd, machines, music.
NOISE_TURNS = [
    ["/usr/share/games/tuxfootball/sound/crowd*.wav", "/usr/share/games/tuxfootball/sound/ingame.ogg"],
    ["/usr/share/games/colobot/sounds/*.wav"],
    ["/usr/share/games/colobot/music/*.ogg", "/usr/share/games/wesnoth/1.16/data/core/music/*.ogg"],
]


# A development set from training material (--dev), to check a run without touching the held-out
# packages: speech from two training groups, noise in turns from the training noise.
DEV_SPEECH_GROUPS = [S.SPEECH_TRAIN_GROUPS[2], S.SPEECH_TRAIN_GROUPS[4]]
DEV_NOISE_TURNS = [S.NOISE_TRAIN_GLOBS[:4], S.NOISE_TRAIN_GLOBS[4:10]]

# A second development set (--dev2) from material that neither training nor the held-out set uses,
# as far from training as the held-out set is: Warzone 2100's acted voices (11 kHz); MegaGlest's
# outdoor ambience and battle sounds, OpenTTD's machines and vehicles, MegaGlest's music.
MG = "/usr/share/games/megaglest"


def dev2_material():
    wz = S.unpacked("wz")
    speech = [[f"{wz}/audio/tutorial/*.ogg", f"{wz}/audio/memressp/**/*.ogg", f"{wz}/audio/vtoltalk/*.ogg"],
              [f"{wz}/sequenceaudio/**/*.ogg"]]
    noise = [[f"{MG}/tilesets/*/sounds/*", f"{MG}/techs/megapack/commondata/sounds/*_hit*.wav"],
             [f"{S.unpacked('ottd')}/*.wav", f"{wz}/audio/sfx/vehicle/*.ogg"],
             [f"{MG}/**/music/*.ogg"]]
    return speech, noise


def changing_noise(rng, n, noise_turns=NOISE_TURNS):
    """Real noises one after another, 6 s each, with 0.5 s cross-fades, taking the packages in
    turns."""
    seg, fade = 6 * S.SR, S.SR // 2
    out = np.zeros(n + seg, np.float32)
    ramp = np.linspace(0, 1, fade, dtype=np.float32)
    turns = []
    for globs in noise_turns:
        pool = S.Pools([], globs)
        turns.append(pool)
        print(f"noises {len(pool.noise)} from {globs[0]}")
    i = 0
    while i < n:
        x = turns[(i // seg) % len(turns)].real_noise(rng, seg + fade) * 10 ** (rng.uniform(-4, 4) / 20)
        x[:fade] *= ramp
        x[-fade:] *= ramp[::-1]
        out[i:i + seg + fade] += x[: len(out) - i]
        i += seg
    return out[:n]


def steady_noise(rng, n):
    """Fan-like noise: a pink-ish colour with two faint tones, the same level throughout."""
    x = S.coloured(rng, n, slope=-0.8) + 0.2 * S.fan(rng, n)
    return (x / S.rms(x)).astype(np.float32)


def scale(clean, noise, snr_db):
    active = np.abs(clean) > 0.05 * np.max(np.abs(clean))
    c = clean * (32768 * 10 ** (LEVEL_DB / 20) / S.rms(clean[active]))
    if snr_db is None:
        return c, np.zeros_like(c)
    return c, noise * (S.rms(c[active]) / S.rms(noise) * 10 ** (-snr_db / 20))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=None, help="by default eval, eval-dev or eval-dev2 in the work folder")
    ap.add_argument("--dev", action="store_true", help="a development set from training material")
    ap.add_argument("--dev2", action="store_true", help="a development set from packages used nowhere else")
    ap.add_argument("--seconds", type=float, default=SECONDS)
    args = ap.parse_args()
    # Per set: its folder, its seed (training uses seeds 1 to 10) and its voices and noises.
    folder, seed, material = (
        ("eval-dev", 77, lambda: (DEV_SPEECH_GROUPS, DEV_NOISE_TURNS)) if args.dev else
        ("eval-dev2", 78, dev2_material) if args.dev2 else
        ("eval", 2024, lambda: (S.SPEECH_EVAL_GROUPS, NOISE_TURNS)))
    args.out = args.out or os.path.join(S.cache_dir(), folder)
    os.makedirs(args.out, exist_ok=True)
    rng = np.random.default_rng(seed)
    n = int(args.seconds * S.SR)
    speech_groups, noise_turns = material()
    pools = S.Pools(speech_groups, [])
    print(f"speech clips {pools.speech_clips()} in {len(pools.speech)} groups")
    speech = pools.talk(rng, n)
    sung = S.sing(rng, args.seconds, low_midi=48)
    real = changing_noise(rng, n, noise_turns)
    steady = steady_noise(rng, n)
    cases = []
    for voice_name, voice, voice_label in (("speech", speech, "speech"), ("sung", sung, "sung notes")):
        for noise_name, noise in (("real", real), ("steady", steady)):
            for snr in (0, 5, 15):
                cases.append((f"{voice_name}_{noise_name}_{snr}", voice, noise, snr,
                              f"{voice_label}, {noise_name} noise, {snr} dB"))
        cases.append((f"{voice_name}_clean", voice, None, None, f"{voice_label}, no noise"))
    if args.dev:
        # Speech in a crowd: the other training talkers, many at once (made last, so the rows
        # above stay as they were).
        others = [g for g in S.SPEECH_TRAIN_GROUPS if g not in DEV_SPEECH_GROUPS]
        crowd = S.Pools(others, []).babble(rng, n)
        for snr in (0, 5, 15):
            cases.append((f"speech_crowd_{snr}", speech, crowd, snr, f"speech, crowd noise, {snr} dB"))
    with open(os.path.join(args.out, "cases.txt"), "w") as f:
        for name, voice, noise, snr, label in cases:
            c, z = scale(voice, noise, snr)
            wavfile.write(os.path.join(args.out, name + ".clean.wav"), S.SR, (c / 32768).astype(np.float32))
            wavfile.write(os.path.join(args.out, name + ".noisy.wav"), S.SR, ((c + z) / 32768).astype(np.float32))
            f.write(f"{name}|{label}|{'clean' if snr is None else snr}\n")
    print(f"wrote {len(cases)} cases to {args.out}")


if __name__ == "__main__":
    main()
