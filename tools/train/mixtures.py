"""Noisy/clean training and evaluation mixtures from the prepared audio.

The prepared classes (prep_data.py) are memory-mapped, so any number of
training processes share one copy. Every mixture is drawn from a numpy
Generator the caller seeds, so a step of a run can be reproduced from
(seed, process, step) alone.

A mixture is `preroll + seconds` long: the pre-roll warms the running
normalisations of the features before the network and the loss see the
signal. Speech: clips of the training talkers laid one after another with
pauses, at a random active level, sometimes band-limited (with its cut-off
for the loss mask), reverberated by a synthetic room (the target keeps the
direct sound and early reflections) or equalised (target and input alike).
Noise: an ambience or typing file, babble of 3 to 8 training talkers, a
shaped stationary noise (white, pink, brown, fan, mains hum with
harmonics), or two of them; at an SNR from -5 to 40 dB, or none at all
(clean segments); always a faint white floor like a microphone's.
"""
import json
import os

import numpy as np
from scipy.signal import fftconvolve, lfilter, sosfilt

SR = 48000


class Corpus:
    def __init__(self, prepared, part="train"):
        with open(os.path.join(prepared, "index.json")) as f:
            self.index = json.load(f)
        self.data = {}
        self.clips = {}
        for name in ("speech", "speechbl", "noise"):
            cls = self.index["classes"].get(f"{name}_{part}")
            if not cls or not cls["clips"]:
                continue
            self.data[name] = np.memmap(os.path.join(prepared, cls["file"]), dtype="<f4", mode="r")
            self.clips[name] = cls["clips"]
        # Long clips are drawn more often: proportional to sqrt(length).
        self.weights = {}
        for name, clips in self.clips.items():
            w = np.sqrt(np.array([c["length"] for c in clips], dtype=np.float64))
            self.weights[name] = w / w.sum()

    def clip(self, name, i):
        c = self.clips[name][i]
        return self.data[name][c["offset"]:c["offset"] + c["length"]], c

    def random_clip(self, name, rng):
        i = rng.choice(len(self.clips[name]), p=self.weights[name])
        return self.clip(name, i)


def _db(x):
    return 10 * np.log10(x + 1e-20)


def active_power(x, frame=480):
    n = x.size // frame
    if n == 0:
        return float((x ** 2).mean()) if x.size else 0.0
    e = (x[:n * frame].reshape(n, frame) ** 2).mean(axis=1)
    act = e[e > e.max() * 10 ** (-3.5)]
    return float(act.mean()) if act.size else 0.0


def speech_track(corpus, rng, n, band_limited, pause_mean=0.25):
    """Clips laid end to end with pauses (exponential, `pause_mean` seconds
    on average, at least 20 ms); returns (signal, cut-off Hz)."""
    name = "speechbl" if band_limited else "speech"
    y = np.zeros(n, dtype=np.float64)
    pos = int(rng.uniform(0, 0.4) * SR)
    cutoff = SR / 2
    while pos < n:
        x, c = corpus.random_clip(name, rng)
        if band_limited:
            cutoff = min(cutoff, float(c.get("cutoff_hz", SR / 2)))
        g = 10 ** (rng.uniform(-4, 4) / 20)
        m = min(x.size, n - pos)
        y[pos:pos + m] += g * x[:m]
        pos += m + int(rng.exponential(pause_mean) * SR) + int(0.02 * SR)
    return y, cutoff


def room_response(rng):
    """Synthetic room: a direct path, then exponentially decaying noise."""
    rt60 = rng.uniform(0.15, 0.8)
    length = int(min(rt60 * 1.2, 1.0) * SR)
    t = np.arange(length) / SR
    decay = np.exp(-6.9 * t / rt60)
    h = rng.standard_normal(length) * decay
    # Early reflections are sparser: thin the first 20 ms.
    early = int(0.02 * SR)
    h[:early] *= (rng.random(early) < 0.05)
    pre = int(rng.uniform(0.001, 0.004) * SR)
    h[:pre] = 0
    h[0] = 1.0
    drr = rng.uniform(-3, 12)  # direct-to-reverberant ratio, dB
    tail = h[1:]
    tail *= np.sqrt(10 ** (-drr / 10) / (np.sum(tail ** 2) + 1e-12))
    # Target: direct sound plus the first 50 ms.
    target = h.copy()
    cut = int(0.05 * SR)
    target[cut:] = 0
    return h, target


def random_eq(rng):
    """A few random peaking/shelving biquads (second-order sections)."""
    sos = []
    for _ in range(rng.integers(1, 4)):
        f0 = 10 ** rng.uniform(np.log10(80), np.log10(12000))
        gain = rng.uniform(-10, 10)
        q = rng.uniform(0.5, 2.0)
        A = 10 ** (gain / 40)
        w0 = 2 * np.pi * f0 / SR
        alpha = np.sin(w0) / (2 * q)
        b = [1 + alpha * A, -2 * np.cos(w0), 1 - alpha * A]
        a = [1 + alpha / A, -2 * np.cos(w0), 1 - alpha / A]
        sos.append(np.r_[np.array(b) / a[0], np.array(a) / a[0]])
    return np.array(sos)


def colored_noise(rng, n, kind):
    w = rng.standard_normal(n)
    if kind == "white":
        return w
    if kind == "pink":
        b = [0.049922035, -0.095993537, 0.050612699, -0.004408786]
        a = [1, -2.494956002, 2.017265875, -0.522189400]
        return lfilter(b, a, w)
    if kind == "brown":
        y = lfilter([1.0], [1.0, -0.995], w)
        return y - y.mean()
    if kind == "fan":
        # Broadband rumble with a blade-pass tone and its harmonics.
        y = lfilter([1.0], [1.0, -0.98], w) * 0.3 + lfilter([0.2], [1.0, -0.7], w)
        f = rng.uniform(40, 300)
        t = np.arange(n) / SR
        for k in range(1, 5):
            y += rng.uniform(0.05, 0.5) / k * np.sin(2 * np.pi * k * f * t + rng.uniform(0, 6.3)) * y.std()
        return y
    if kind == "hum":
        f = rng.choice([50.0, 60.0]) * (1 + rng.uniform(-0.01, 0.01))
        t = np.arange(n) / SR
        y = np.zeros(n)
        for k in range(1, 20):
            y += rng.uniform(0, 1) / k ** rng.uniform(0.3, 1.2) * np.sin(2 * np.pi * k * f * t + rng.uniform(0, 6.3))
        return y + 0.05 * w * y.std()
    raise ValueError(kind)


NOISE_KINDS = ("file", "babble", "stationary", "two")
NOISE_P = (0.5, 0.15, 0.25, 0.10)


def noise_track(corpus, rng, n, kind=None, kind_p=NOISE_P):
    kind = kind or rng.choice(NOISE_KINDS, p=kind_p)
    if kind == "two":
        return noise_track(corpus, rng, n, "file") + 10 ** (rng.uniform(-10, 0) / 20) * \
            noise_track(corpus, rng, n, rng.choice(["babble", "stationary"]))
    if kind == "file":
        x, _ = corpus.random_clip("noise", rng)
        x = np.asarray(x, dtype=np.float64)
        if x.size < n:
            reps = int(np.ceil(n / x.size)) + 1
            x = np.tile(x, reps)
        start = rng.integers(0, x.size - n + 1)
        return x[start:start + n].copy()
    if kind == "babble":
        y = np.zeros(n)
        for _ in range(rng.integers(3, 9)):
            s, _ = speech_track(corpus, rng, n, False)
            y += s * 10 ** (rng.uniform(-6, 0) / 20)
        return y
    return colored_noise(rng, n, rng.choice(["white", "pink", "brown", "fan", "hum"]))


def make_mixture(corpus, rng, seconds, preroll, snr_range=(-5, 40), p_clean=0.1, p_band=0.2,
                 p_reverb=0.3, p_eq=0.3, snr=None, noise_kind=None, augment=True,
                 noise_p=NOISE_P, p_sparse=0.0):
    """Returns (noisy, clean target, cut-off Hz, snr or None) as float32 arrays
    of length (preroll + seconds) * 48000.

    `noise_p` weighs the noise kinds (file, babble, stationary, two); with
    probability `p_sparse` the talker pauses for a second on average between
    clips instead of a quarter, so more of the example is noise alone."""
    n = int((preroll + seconds) * SR)
    band = "speechbl" in corpus.clips and augment and rng.random() < p_band
    sparse = augment and p_sparse > 0 and rng.random() < p_sparse
    s, cutoff = speech_track(corpus, rng, n, band, 1.0 if sparse else 0.25)
    if augment and rng.random() < p_eq:
        s = sosfilt(random_eq(rng), s)
    target = s
    if augment and rng.random() < p_reverb:
        h, ht = room_response(rng)
        target = fftconvolve(s, ht)[:n]
        s = fftconvolve(s, h)[:n]
    level = rng.uniform(-40, -15) if augment else -26.0
    p = active_power(target[int(preroll * SR):])
    g = 10 ** (level / 20) / np.sqrt(p + 1e-12) if p > 0 else 1.0
    s, target = s * g, target * g
    clean = snr is None and rng.random() < p_clean
    if clean:
        noisy = s.copy()
        used_snr = None
    else:
        used_snr = float(snr if snr is not None else rng.uniform(*snr_range))
        v = noise_track(corpus, rng, n, noise_kind, noise_p)
        pv = float((v[int(preroll * SR):] ** 2).mean())
        ps = active_power(s[int(preroll * SR):])
        v *= np.sqrt(ps / (pv + 1e-20) * 10 ** (-used_snr / 10))
        noisy = s + v
    noisy = noisy + rng.standard_normal(n) * 10 ** (rng.uniform(-105, -85) / 20)
    peak = np.abs(noisy).max()
    if peak > 0.95:
        noisy *= 0.95 / peak
        target *= 0.95 / peak
    return noisy.astype(np.float32), target.astype(np.float32), cutoff, used_snr
