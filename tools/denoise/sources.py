"""Sound sources for training and evaluation: real speech and noise from Debian data packages
(decoded once with ffmpeg into a cache of 48 kHz mono float32 files), room responses, synthetic
singing and synthetic noise. All signals are float32 in the ±32768 scale at 48 kHz."""

import glob
import hashlib
import math
import os
import struct
import subprocess
import zipfile

import numpy as np
import soundfile as sf
from scipy.signal import fftconvolve, resample_poly

SR = 48000

# Where each kind of material lives once the Debian packages are installed. Speech comes in groups
# (one package or one speaker each); a mixture picks a group first, so a package with thousands of
# clips does not drown the small ones.
AST = "/usr/share/asterisk/sounds"
SPEECH_TRAIN_GROUPS = [
    ["/usr/share/klettres/**/*.ogg"],
    ["/usr/share/ktuberling/sounds/**/*.ogg", "/usr/share/ktuberling/sounds/**/*.opus",
     "/usr/share/ktuberling/sounds/**/*.wav"],
    ["/usr/share/games/hedgewars/Data/Sounds/voices/**/*.ogg"],
    ["/usr/share/tuxpaint/stamps/**/*_desc*.ogg"],
    [f"{AST}/en_US_f_Allison/**/*.wav"],
    [f"{AST}/en_US_f_Allison/**/*.g722"],
    [f"{AST}/es_MX_f_Allison/**/*.wav"],
    [f"{AST}/fr_CA_f_June/**/*.wav"],
    [f"{AST}/it_IT_m_Carlo/**/*.wav"],
    [f"{AST}/it_IT_f_Menardi/**/*.wav"],
    # MegaGlest's unit voices (wide-band, acted), Colombian Spanish and French prompts (GSM, 8 kHz)
    ["/usr/share/games/megaglest/**/*_ack*.wav", "/usr/share/games/megaglest/**/*_select*.wav"],
    [f"{AST}/es/**/*.gsm"],
    [f"{AST}/fr/**/*.gsm"],
]
# Evaluation only: whole packages that training never sees.
SPEECH_EVAL_GROUPS = [
    ["/usr/share/kajongg/voices/**/*.ogg"],
    [f"{AST}/ru_RU_f_IvrvoiceRU/**/*.wav"],
]
SPEECH_EXCLUDE = ("/silence/",)
NOISE_TRAIN_GLOBS = [
    "/usr/share/games/wesnoth/1.16/data/core/sounds/*.ogg",
    "/usr/share/games/wesnoth/1.16/data/core/sounds/ambient/*.ogg",
    "/usr/share/buckle/wav/*.wav",
    "/usr/share/games/hedgewars/Data/Sounds/*.ogg",
    "/usr/share/games/hedgewars/Data/Music/*.ogg",
    "/usr/share/games/lincity-ng/sounds/*.wav",
    "/usr/share/games/lincity-ng/music/**/*.ogg",
    "/usr/share/games/pingus/data/sounds/*.wav",
    "/usr/share/games/xmoto/Textures/Musics/*.ogg",
    "/usr/share/asterisk/moh/*.wav",
] + [f"/usr/share/sonic-pi/samples/{kind}_*.flac"
     for kind in ("bd", "drum", "elec", "glitch", "loop", "misc", "perc", "sn", "tabla", "vinyl")]
NOISE_EVAL_GLOBS = [
    "/usr/share/games/tuxfootball/sound/*",
    "/usr/share/games/colobot/sounds/*.wav",
    "/usr/share/games/colobot/music/*",
    "/usr/share/games/wesnoth/1.16/data/core/music/*.ogg",
]
# Sustained pitched solo material (drones, pads, horn signals) is left out of the noise: it is what a
# singer sounds like, and the network must not learn to remove it. Music with a band stays in.
NOISE_EXCLUDE = ("loop_drone", "loop_mika", "horn-signals")
IR_GLOBS = ["/usr/share/jconvolver/config-files/demo-reverbs/*.wav"]


def cache_dir():
    d = os.environ.get("TUNEVOX_DENOISE_WORK", os.path.expanduser("~/.cache/tunevox-denoise"))
    os.makedirs(os.path.join(d, "pcm"), exist_ok=True)
    return d


# A second development set (make_eval.py --dev2) comes from packages that neither training nor the
# held-out set uses, two of which keep their sounds in archives: Warzone 2100's voices are in a zip,
# OpenTTD's sound set is one file of WAVs end to end.
WZ_ARCHIVE = "/usr/share/games/warzone2100/base.wz"
OTTD_CATALOGUE = "/usr/share/games/openttd/baseset/opensfx/opensfx.cat"


def unpacked(kind):
    """The folder holding the sounds of "wz" or "ottd", unpacked into the work folder once."""
    out = os.path.join(cache_dir(), "unpacked", kind)
    if os.path.isdir(out):
        return out
    os.makedirs(out + ".part", exist_ok=True)
    if kind == "wz":
        with zipfile.ZipFile(WZ_ARCHIVE) as z:
            for name in z.namelist():
                if name.startswith(("audio/", "sequenceaudio/")) and name.endswith(".ogg"):
                    z.extract(name, out + ".part")
    else:
        data = open(OTTD_CATALOGUE, "rb").read()
        i = k = 0
        while (i := data.find(b"RIFF", i)) >= 0:
            size = struct.unpack("<I", data[i + 4:i + 8])[0] + 8
            if data[i + 8:i + 12] != b"WAVE":
                i += 4
                continue
            with open(os.path.join(out + ".part", f"{k:02d}.wav"), "wb") as f:
                f.write(data[i:i + size])
            i, k = i + size, k + 1
    os.replace(out + ".part", out)
    return out


def find(globs):
    out = []
    for g in globs:
        out += glob.glob(g, recursive=True)
    return sorted(set(out))


def decode(path, channel_mix=True):
    """A file as 48 kHz mono float32 in the ±32768 scale, cached. libsndfile reads it in-process;
    what it cannot read (Opus on older libsndfile) goes through the ffmpeg command."""
    key = hashlib.sha1((path + str(channel_mix)).encode()).hexdigest()[:16]
    cached = os.path.join(cache_dir(), "pcm", key + ".f32")
    part = f"{cached}.{os.getpid()}.part"  # several builders may decode the same file at once
    if os.path.exists(cached):
        return np.fromfile(cached, dtype=np.float32) * 32768.0
    try:
        if path.endswith(".g722"):
            raise ValueError("raw G.722: ffmpeg reads it")
        x, rate = sf.read(path, dtype="float32", always_2d=True)
        x = x.mean(axis=1) if channel_mix else x[:, 0]
        if rate != SR:
            g = math.gcd(rate, SR)
            x = resample_poly(x, SR // g, rate // g).astype(np.float32)
        x.astype(np.float32).tofile(part)
        os.replace(part, cached)
    except Exception:
        cmd = ["ffmpeg", "-v", "quiet", "-nostdin", "-i", path, "-ar", str(SR), "-f", "f32le", "-y", part]
        cmd[6:6] = ["-ac", "1"] if channel_mix else ["-af", "pan=mono|c0=c0"]
        if subprocess.call(cmd) != 0:
            return np.zeros(0, np.float32)
        os.replace(part, cached)
    return np.fromfile(cached, dtype=np.float32) * 32768.0


def trim(x, rel_db=-45.0):
    """Cuts the quiet ends of a clip (relative to its peak)."""
    if len(x) == 0:
        return x
    a = np.abs(x)
    thr = a.max() * 10 ** (rel_db / 20)
    idx = np.nonzero(a > thr)[0]
    return x[max(idx[0] - 480, 0): idx[-1] + 480] if len(idx) else x[:0]


def rms(x):
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64)) + 1e-12))


# ---------------------------------------------------------------------------------------------
# Synthetic singing: additive harmonics shaped by vowel formants, with vibrato, glides, sustained
# notes and swells across the singing range, plus a little breath noise.

VOWELS = {  # formant frequencies F1..F5 in Hz
    "a": [800, 1150, 2800, 3500, 4950], "e": [450, 1900, 2600, 3300, 4950],
    "i": [300, 2300, 3000, 3600, 4950], "o": [450, 800, 2830, 3500, 4950],
    "u": [325, 700, 2530, 3500, 4950], "eo": [600, 1200, 2600, 3400, 4950],
    "eu": [350, 1400, 2500, 3400, 4950],
}
BANDWIDTHS = np.array([80.0, 90.0, 120.0, 130.0, 140.0])
CONTROL = 240  # samples between control points (5 ms)


def formant_gain(f, formants, bw):
    """Magnitude of a cascade of resonators (1 at 0 Hz) at frequencies f."""
    g = np.ones_like(f)
    for fi, bi in zip(formants, bw):
        g *= fi * fi / np.sqrt((fi * fi - f * f) ** 2 + (bi * f) ** 2)
    return g


def sing(rng, seconds, low_midi=None):
    """One sung phrase: a list of notes joined by glides, steps or breaks."""
    n_ctl = int(seconds * SR / CONTROL) + 2
    low = rng.uniform(40, 70) if low_midi is None else low_midi  # E2 .. A#4 lowest note
    f0 = np.zeros(n_ctl)
    amp = np.zeros(n_ctl)
    vowel = np.zeros((n_ctl, 5))
    i = int(rng.uniform(0, 0.3) * SR / CONTROL)
    note = low + rng.integers(0, 12)
    prev_f0 = None
    while i < n_ctl:
        dur = int(rng.choice([rng.uniform(0.25, 0.8), rng.uniform(0.8, 3.0)], p=[0.4, 0.6]) * SR / CONTROL)
        end = min(i + dur, n_ctl)
        t = np.arange(end - i) * CONTROL / SR
        target = 440.0 * 2 ** ((note - 69) / 12)
        track = np.full(len(t), target)
        if prev_f0 is not None and rng.random() < 0.5:  # glide in from the previous note
            g = min(len(t), int(rng.uniform(0.06, 0.3) * SR / CONTROL))
            track[:g] = np.exp(np.linspace(np.log(prev_f0), np.log(target), g))
        depth = rng.choice([0.0, rng.uniform(20, 100)], p=[0.25, 0.75])  # cents; a quarter sung straight
        onset = np.clip((t - rng.uniform(0.0, 0.6)) / 0.3, 0, 1)
        rate = rng.uniform(4.5, 7.0) * (1 + 0.03 * np.sin(2 * np.pi * rng.uniform(0.2, 1.0) * t))
        vib = depth * onset * np.sin(2 * np.pi * np.cumsum(rate) * CONTROL / SR + rng.uniform(0, 6.3))
        drift = np.cumsum(rng.normal(0, 0.6, len(t)))
        drift -= np.linspace(0, drift[-1], len(t))
        f0[i:end] = track * 2 ** ((vib + drift) / 1200)
        att = np.clip(t / rng.uniform(0.03, 0.15), 0, 1)
        rel_len = rng.uniform(0.05, 0.25)
        rel = np.clip((t[-1] - t) / rel_len, 0, 1)
        swell = 10 ** (rng.uniform(-6, 6) * t / max(t[-1], 1e-3) / 20)
        amp[i:end] = att * rel * swell * (1 + 0.003 * vib)
        names = list(VOWELS)
        v1 = np.array(VOWELS[names[rng.integers(len(names))]]) * rng.uniform(0.88, 1.15)
        v2 = np.array(VOWELS[names[rng.integers(len(names))]]) * rng.uniform(0.88, 1.15)
        mix = np.clip((t - rng.uniform(0.3, 3.0)) / 0.15, 0, 1)[:, None] if rng.random() < 0.3 else 0.0
        vowel[i:end] = v1 * (1 - mix) + v2 * mix
        prev_f0 = f0[end - 1]
        i = end
        if rng.random() < 0.3:  # a break between notes
            i += int(rng.uniform(0.05, 0.4) * SR / CONTROL)
            prev_f0 = None
        note = int(np.clip(note + rng.choice([-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 7]), low, low + 19))
    f0 = np.where(f0 > 0, f0, np.maximum.accumulate(np.maximum(f0, 1.0)))
    f0[f0 < 40] = 100.0
    return render_voice(rng, f0, amp, vowel, int(seconds * SR))


def render_voice(rng, f0_ctl, amp_ctl, vowel_ctl, n):
    tilt = rng.uniform(0.8, 1.8)  # source roll-off: harmonic k has amplitude k^-tilt
    ring = rng.uniform(0, 1.5)    # strength of a 3 kHz resonance ("singer's formant")
    pos = np.arange(n) / CONTROL
    f0 = np.interp(pos, np.arange(len(f0_ctl)), f0_ctl)
    phase = 2 * np.pi * np.cumsum(f0) / SR
    kmax = 80
    out = np.zeros(n)
    # Harmonic amplitudes at control rate [ctl, kmax].
    k = np.arange(1, kmax + 1)
    fk = f0_ctl[:, None] * k[None, :]
    shape = np.stack([formant_gain(fk[c], vowel_ctl[c], BANDWIDTHS) for c in range(len(f0_ctl))])
    shape *= 1 + ring * np.exp(-0.5 * ((fk - 3000) / 400) ** 2)
    shape *= k[None, :] ** -tilt * (fk < 16000)
    shape *= amp_ctl[:, None]
    offsets = rng.uniform(0, 2 * np.pi, kmax)
    step = SR
    for s in range(0, n, step):
        e = min(n, s + step)
        p = pos[s:e]
        a = np.stack([np.interp(p, np.arange(len(f0_ctl)), shape[:, j]) for j in range(kmax)])
        out[s:e] = np.sum(a * np.sin(k[:, None] * phase[None, s:e] + offsets[:, None]), axis=0)
    # Breath: high-passed noise following the loudness, 25..40 dB below the voice.
    env = np.interp(pos, np.arange(len(amp_ctl)), amp_ctl)
    breath = np.diff(rng.normal(0, 1, n + 1)) * env
    out = out / (rms(out) + 1e-9)
    out += breath / (rms(breath) + 1e-9) * 10 ** (-rng.uniform(25, 40) / 20)
    return out.astype(np.float32)


# ---------------------------------------------------------------------------------------------
# Synthetic noise.

def coloured(rng, n, slope=None, bumps=True):
    """Stationary Gaussian noise with power ∝ f^slope and a few smooth bumps in log frequency."""
    slope = rng.uniform(-2.0, 0.5) if slope is None else slope
    spec = np.fft.rfft(rng.normal(0, 1, n))
    f = np.fft.rfftfreq(n, 1 / SR)
    lf = np.log2(np.maximum(f, 20.0))
    gain_db = 10 * slope * np.log10(np.maximum(f, 20.0) / 1000.0)
    if bumps:
        for _ in range(rng.integers(0, 4)):
            gain_db += rng.uniform(-10, 10) * np.exp(-0.5 * ((lf - rng.uniform(6, 14)) / rng.uniform(0.3, 1.5)) ** 2)
    x = np.fft.irfft(spec * 10 ** (gain_db / 20), n)
    return (x / rms(x)).astype(np.float32)


def hum(rng, n):
    base = rng.choice([50.0, 60.0]) * rng.uniform(0.995, 1.005)
    t = np.arange(n) / SR
    x = np.zeros(n)
    for h in range(1, rng.integers(3, 20)):
        x += rng.uniform(0.1, 1.0) / h ** rng.uniform(0.3, 1.5) * np.sin(2 * np.pi * base * h * t + rng.uniform(0, 6.3))
    x = x / rms(x) + 10 ** (-rng.uniform(10, 30) / 20) * coloured(rng, n)
    return (x / rms(x)).astype(np.float32)


def fan(rng, n):
    x = coloured(rng, n, slope=rng.uniform(-1.5, -0.3))
    t = np.arange(n) / SR
    for _ in range(rng.integers(1, 4)):
        f = rng.uniform(80, 3000) * (1 + 0.002 * np.sin(2 * np.pi * rng.uniform(0.1, 1) * t))
        x += 10 ** (-rng.uniform(6, 20) / 20) * np.sqrt(2) * np.sin(2 * np.pi * np.cumsum(f) / SR)
    return (x / rms(x)).astype(np.float32)


def synthetic_noise(rng, n):
    kind = rng.choice(["coloured", "white", "pink", "brown", "hum", "fan", "swell"])
    if kind == "coloured":
        return coloured(rng, n)
    if kind == "white":
        return coloured(rng, n, 0.0, False)
    if kind == "pink":
        return coloured(rng, n, -1.0, False)
    if kind == "brown":
        return coloured(rng, n, -2.0, False)
    if kind == "hum":
        return hum(rng, n)
    if kind == "fan":
        return fan(rng, n)
    x = coloured(rng, n)  # slowly swelling
    t = np.arange(n) / SR
    am = 10 ** (rng.uniform(2, 8) * np.sin(2 * np.pi * rng.uniform(0.05, 1.0) * t) / 20)
    return (x * am / rms(x * am)).astype(np.float32)


# ---------------------------------------------------------------------------------------------
# Real material.

def synthetic_room(rng):
    rt60 = rng.uniform(0.15, 1.2)
    n = int(min(2.0, rt60 * 1.2) * SR)
    t = np.arange(n) / SR
    tail = rng.normal(0, 1, n) * 10 ** (-3 * t / rt60)
    # Darkening: a one-pole low-pass whose cut-off falls with time, done in 50 ms pieces.
    spec_len = 2400
    for s in range(0, n, spec_len):
        seg = tail[s:s + spec_len]
        f = np.fft.rfftfreq(len(seg), 1 / SR)
        cut = 12000 * np.exp(-t[s] / rt60 * 2) + 1500
        tail[s:s + spec_len] = np.fft.irfft(np.fft.rfft(seg) / np.sqrt(1 + (f / cut) ** 2), len(seg))
    onset = int(rng.uniform(0.003, 0.02) * SR)
    tail[:onset] = 0
    h = tail * rng.uniform(0.05, 0.4)
    h[0] = 1.0
    for _ in range(rng.integers(3, 8)):
        h[int(rng.uniform(0.002, 0.03) * SR)] += rng.uniform(-0.6, 0.6)
    return (h / np.sqrt(np.sum(h ** 2))).astype(np.float32)


class Pools:
    def __init__(self, speech_groups, noise_globs, min_noise_s=0.05, max_per_group=700, babble_share=0.0):
        self.babble_share = babble_share  # of the real noises, made from the speech groups
        self.speech = []  # one list of clips per group
        for gi, globs in enumerate(speech_groups):
            files = [p for p in find(globs) if not any(e in p for e in SPEECH_EXCLUDE)]
            if len(files) > max_per_group:  # a fixed sample keeps decoding time short
                pick = np.random.default_rng(5 + gi).choice(len(files), max_per_group, replace=False)
                files = [files[i] for i in sorted(pick)]
            clips = [c for c in (trim(decode(p)) for p in files) if len(c) > 2400]
            if clips:
                self.speech.append(clips)
        self.noise, self.clicks = [], []
        for p in find(noise_globs):
            if any(e in p for e in NOISE_EXCLUDE):
                continue
            x = decode(p)
            click = "buckle" in p
            if len(x) < (0.005 if click else min_noise_s) * SR or rms(x) < 1.0:
                continue
            (self.clicks if click else self.noise).append(x)
        self.irs = []
        for p in find(IR_GLOBS):
            h = decode(p, channel_mix=False)
            if len(h) > 480 and np.max(np.abs(h)) > 0:
                h = h[max(int(np.argmax(np.abs(h))) - 48, 0):][: 2 * SR]
                self.irs.append((h / np.sqrt(np.sum(h.astype(np.float64) ** 2))).astype(np.float32))
        # Debian ships few real room responses, so most rooms are made: a direct sound, a handful of
        # early reflections and an exponentially decaying diffuse tail (reverberation time 0.15..1.2 s)
        # that darkens as it decays.
        rng = np.random.default_rng(99)
        for _ in range(40):
            self.irs.append(synthetic_room(rng))

    def speech_clips(self):
        return sum(len(g) for g in self.speech)

    def talk(self, rng, n):
        """Clips joined with pauses until n samples are filled."""
        out = np.zeros(n, np.float32)
        i = int(rng.uniform(0, 0.5) * SR)
        while i < n and self.speech:
            group = self.speech[rng.integers(len(self.speech))]
            c = group[rng.integers(len(group))] * 10 ** (rng.uniform(-4, 4) / 20)
            c = c / (rms(c) + 1e-9)
            m = min(len(c), n - i)
            out[i:i + m] += c[:m]
            i += m + int(rng.choice([rng.uniform(0.02, 0.2), rng.uniform(0.2, 0.9)]) * SR)
        return out

    def babble(self, rng, n):
        """A crowd: five to fourteen talkers at once, each in a room of its own and at its own level,
        so no single voice stands out the way the singer's does."""
        out = np.zeros(n, np.float32)
        for _ in range(int(rng.integers(5, 15))):
            out += self.reverb(rng, self.talk(rng, n)) * 10 ** (rng.uniform(-8, 0) / 20)
        return out / (rms(out) + 1e-9)

    def real_noise(self, rng, n):
        if self.speech and rng.random() < self.babble_share:
            return self.babble(rng, n)
        if self.clicks and rng.random() < 0.15:  # typing
            out = np.zeros(n, np.float32)
            i = 0
            while i < n:
                c = self.clicks[rng.integers(len(self.clicks))] * rng.uniform(0.3, 1.0)
                m = min(len(c), n - i)
                out[i:i + m] += c[:m]
                i += int(rng.exponential(0.15) * SR) + 1200
            return out / (rms(out) + 1e-9)
        x = self.noise[rng.integers(len(self.noise))]
        reps = int(np.ceil((n + len(x)) / len(x)))
        x = np.tile(x, reps)
        s = rng.integers(0, len(x) - n)
        x = x[s:s + n]
        return (x / (rms(x) + 1e-9)).astype(np.float32)

    def reverb(self, rng, x):
        if not self.irs:
            return x
        h = self.irs[rng.integers(len(self.irs))]
        y = fftconvolve(x, h)[: len(x)]
        return (y * rms(x) / (rms(y) + 1e-9)).astype(np.float32)
