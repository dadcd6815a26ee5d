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

Generalisation options (all off by default, so a run's config.json keeps
drawing the mixtures it drew before): music as a noise kind of its own,
short effect files scattered as events, speed perturbation of the talkers
(speed and pitch together, as resampling does), level steps inside an
example, cold starts (nothing before the example's first sample, no
pre-roll), whole mixtures band-limited the way 8, 16, 22.05 and 32 kHz
talkers arrive after resampling to 48 kHz, and tone-pair bursts in the
target (signalling tones are to be kept).

How a band-limited talker comes back to 48 kHz matters to the networks:
the engine's input resampler (a 254-tap Kaiser-windowed sinc, alpha 9, cut
at 0.95 of the lower Nyquist frequency) leaves the bands above the talker's
cut-off far emptier than scipy's default polyphase filter does, and a
network that only met the latter reads the difference as speech. With
`talker_resampler="engine"` the way back up to 48 kHz is the engine's
filter; "scipy" keeps the mixtures of runs that began before.
"""
import functools
import hashlib
import json
import os
import re

import numpy as np
from scipy.signal import fftconvolve, firwin, lfilter, resample_poly, sosfilt

SR = 48000


def voice_key(clip):
    """Who speaks a speech clip, as far as its package and path tell: the
    language of a tuxpaint description, else the folder it lies in."""
    path = clip.get("path", "")
    if clip.get("package") == "tuxpaint-stamps-default":
        m = re.search(r"_desc_?([A-Za-z]{2,3})(?:_[A-Za-z]{2})?\.(?:ogg|wav)$", path)
        return clip["package"] + ":" + (m.group(1).lower() if m else "")
    return clip.get("package", "") + ":" + os.path.dirname(path)


def is_babble_voice(clip, share):
    """Whether a speech clip's voice belongs to the babble pool: a fixed share
    of the voices, chosen by a hash of voice_key, so babble never uses a voice
    that also talks as the target."""
    h = hashlib.sha1(voice_key(clip).encode("utf-8")).digest()
    return h[0] < share * 256


class Corpus:
    def __init__(self, prepared, part="train", balance_packages=False, babble_share=0.0):
        with open(os.path.join(prepared, "index.json")) as f:
            self.index = json.load(f)
        self.data = {}
        self.clips = {}
        for name in ("speech", "speechbl", "noise", "music"):
            cls = self.index["classes"].get(f"{name}_{part}")
            if not cls or not cls["clips"]:
                continue
            self.data[name] = np.memmap(os.path.join(prepared, cls["file"]), dtype="<f4", mode="r")
            self.clips[name] = cls["clips"]
        # Long clips are drawn more often: proportional to sqrt(length).
        # With balance_packages, each package first gets a share proportional
        # to the square root of its clip count, so one package of thousands
        # of short clips does not drown the others.
        # With babble_share above 0 the full-band speech splits by voice into
        # talkers ("speech") and a babble pool ("babble") that no target uses.
        self.weights = {}
        for name, clips in self.clips.items():
            w = np.sqrt(np.array([c["length"] for c in clips], dtype=np.float64))
            if balance_packages:
                pk = np.array([c.get("package", "") for c in clips])
                for p in np.unique(pk):
                    sel = pk == p
                    w[sel] *= np.sqrt(sel.sum()) / w[sel].sum()
            if name == "speech" and babble_share > 0:
                pool = np.array([is_babble_voice(c, babble_share) for c in clips])
                if pool.any() and (~pool).any():
                    wb = np.where(pool, w, 0.0)
                    self.weights["babble"] = wb / wb.sum()
                    w = np.where(pool, 0.0, w)
            self.weights[name] = w / w.sum()

    def clip(self, name, i):
        c = self.clips[name][i]
        return self.data[name][c["offset"]:c["offset"] + c["length"]], c

    def random_clip(self, name, rng):
        """A clip of class `name`; "babble" draws from the babble pool of the
        full-band speech (the whole of it when there is no pool)."""
        if name == "babble":
            cls = "speech"
            p = self.weights.get("babble", self.weights["speech"])
        else:
            cls, p = name, self.weights[name]
        i = rng.choice(len(self.clips[cls]), p=p)
        return self.clip(cls, i)


def _db(x):
    return 10 * np.log10(x + 1e-20)


def active_power(x, frame=480):
    n = x.size // frame
    if n == 0:
        return float((x ** 2).mean()) if x.size else 0.0
    e = (x[:n * frame].reshape(n, frame) ** 2).mean(axis=1)
    act = e[e > e.max() * 10 ** (-3.5)]
    return float(act.mean()) if act.size else 0.0


def perturb_speed(x, rng, spread):
    """Plays x faster or slower by a factor within 1 +- spread (speed and
    pitch change together): another voice from the same recording."""
    steps = int(round(rng.uniform(-spread, spread) * 40))
    if steps == 0:
        return np.asarray(x, dtype=np.float64)
    return resample_poly(np.asarray(x, dtype=np.float64), 40, 40 + steps)


def shift_pitch(x, rng, semitones):
    """Plays x up or down by up to `semitones` (uniform in semitones; speed,
    pitch and formants move together): a higher or deeper, faster or slower
    voice. Six semitones up takes a man's voice to a child's register."""
    u = rng.uniform(-semitones, semitones)
    down = int(round(100 * 2 ** (u / 12)))
    if down == 100:
        return np.asarray(x, dtype=np.float64)
    return resample_poly(np.asarray(x, dtype=np.float64), 100, down)


def speech_track(corpus, rng, n, band_limited, pause_mean=0.25, speed_spread=0.0, pitch_semitones=0.0,
                 name=None):
    """Clips laid end to end with pauses (exponential, `pause_mean` seconds
    on average, at least 20 ms), each sped up or slowed down by up to
    `speed_spread` when that is above 0, or, with `pitch_semitones` above 0,
    shifted by up to that many semitones; returns (signal, cut-off Hz).
    `name` chooses the class ("babble" for the babble pool)."""
    name = name or ("speechbl" if band_limited else "speech")
    y = np.zeros(n, dtype=np.float64)
    pos = int(rng.uniform(0, 0.4) * SR)
    cutoff = SR / 2
    while pos < n:
        x, c = corpus.random_clip(name, rng)
        if band_limited:
            cutoff = min(cutoff, float(c.get("cutoff_hz", SR / 2)))
        if pitch_semitones > 0 and rng.random() < 0.7:
            x = shift_pitch(x, rng, pitch_semitones)
        elif speed_spread > 0 and rng.random() < 0.7:
            x = perturb_speed(x, rng, speed_spread)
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


NOISE_KINDS = ("file", "babble", "stationary", "two", "music")
NOISE_P = (0.5, 0.15, 0.25, 0.10)  # the first four kinds; a fifth weight adds music
EVENT_MAX_S = 2.0  # effect files shorter than this are scattered as events


def scattered_events(corpus, rng, n, first):
    """Short effect sounds at random moments (0.1 to 2 s apart, sometimes
    overlapping), each at its own level: the door, the cup, the notification."""
    y = np.zeros(n)
    x = first
    t = int(rng.uniform(0, 0.5) * SR)
    while t < n:
        m = min(x.size, n - t)
        y[t:t + m] += np.asarray(x[:m], dtype=np.float64) * 10 ** (rng.uniform(-10, 0) / 20)
        t += int(rng.uniform(0.1, 2.0) * SR)
        x, c = corpus.random_clip("noise", rng)
        if c["length"] >= EVENT_MAX_S * SR:
            x = x[:int(EVENT_MAX_S * SR)]
    return y


def babble(corpus, rng, n, voices, speed_spread=0.0):
    """`voices` talkers of the babble pool at once, each 0 to 6 dB below the
    loudest."""
    y = np.zeros(n)
    for _ in range(voices):
        s, _ = speech_track(corpus, rng, n, False, speed_spread=speed_spread, name="babble")
        y += s * 10 ** (rng.uniform(-6, 0) / 20)
    return y


def noise_track(corpus, rng, n, kind=None, kind_p=NOISE_P, speed_spread=0.0, babble_voices=(3, 8)):
    if kind is None:
        kinds = NOISE_KINDS[:len(kind_p)]
        if "music" in kinds and "music" not in corpus.clips:
            kinds, kind_p = kinds[:4], np.asarray(kind_p[:4]) / np.sum(kind_p[:4])
        kind = rng.choice(kinds, p=kind_p)
    if kind == "two":
        return noise_track(corpus, rng, n, "file", kind_p) + 10 ** (rng.uniform(-10, 0) / 20) * \
            noise_track(corpus, rng, n, rng.choice(["babble", "stationary"]), kind_p, speed_spread, babble_voices)
    if kind in ("file", "music"):
        x, c = corpus.random_clip("noise" if kind == "file" else "music", rng)
        if kind == "file" and len(kind_p) > 4 and c["length"] < EVENT_MAX_S * SR:
            return scattered_events(corpus, rng, n, x)
        x = np.asarray(x, dtype=np.float64)
        if x.size < n:
            reps = int(np.ceil(n / x.size)) + 1
            x = np.tile(x, reps)
        start = rng.integers(0, x.size - n + 1)
        return x[start:start + n].copy()
    if kind == "babble":
        return babble(corpus, rng, n, int(rng.integers(babble_voices[0], babble_voices[1] + 1)), speed_spread)
    return colored_noise(rng, n, rng.choice(["white", "pink", "brown", "fan", "hum"]))


DTMF_LOW = (697.0, 770.0, 852.0, 941.0)
DTMF_HIGH = (1209.0, 1336.0, 1477.0, 1633.0)


def tone_bursts(rng, n, start, speech_power):
    """Signalling tone pairs (a low and a high tone, 50 to 200 ms, with gaps)
    at about the speech's level: sounds the listener must still hear."""
    y = np.zeros(n)
    t = start + int(rng.uniform(0, 1.0) * SR)
    level = np.sqrt(max(speech_power, 1e-10)) * 10 ** (rng.uniform(-6, 3) / 20)
    for _ in range(rng.integers(2, 9)):
        m = int(rng.uniform(0.05, 0.2) * SR)
        if t + m >= n:
            break
        tt = np.arange(m) / SR
        burst = np.sin(2 * np.pi * DTMF_LOW[rng.integers(4)] * tt) + \
            np.sin(2 * np.pi * DTMF_HIGH[rng.integers(4)] * tt)
        ramp = np.minimum(1.0, np.minimum(np.arange(m), m - 1 - np.arange(m)) / (0.003 * SR))
        y[t:t + m] += level * burst * ramp / np.sqrt(2)
        t += m + int(rng.uniform(0.05, 0.3) * SR)
    return y


ENGINE_RESAMPLER_TAPS = 254   # at the lower rate
ENGINE_RESAMPLER_ALPHA = 9.0
ENGINE_RESAMPLER_CUT = 0.95   # of the lower rate's Nyquist frequency
ENGINE_RESAMPLER_LAG = 128    # input samples of zeros the engine's resampler starts with


@functools.lru_cache(maxsize=8)
def engine_upsample_filter(down):
    return firwin(ENGINE_RESAMPLER_TAPS * down + 1, ENGINE_RESAMPLER_CUT / down,
                  window=("kaiser", ENGINE_RESAMPLER_ALPHA))


def engine_upsample(x, up, down):
    """x at 48000 * up / down Hz to 48 kHz through a filter like the engine's
    input resampler (up < down)."""
    return resample_poly(x, down, up, window=engine_upsample_filter(down))


def band_limit(x, up, down, talker_resampler):
    """A round trip through 48000 * up / down Hz: scipy's filter down (the
    talker's own device), then back up to 48 kHz. The engine's way up starts
    with the resampler's lag of digital silence, as every talker below 48 kHz
    does there (networks that never met it were seen to hold a wrong noise
    estimate for a whole call after it)."""
    low = resample_poly(x, up, down)
    if talker_resampler == "engine":
        return engine_upsample(np.concatenate([np.zeros(ENGINE_RESAMPLER_LAG), low]), up, down)
    return resample_poly(low, down, up)


def make_mixture(corpus, rng, seconds, preroll, snr_range=(-5, 40), p_clean=0.1, p_band=0.2,
                 p_reverb=0.3, p_eq=0.3, snr=None, noise_kind=None, augment=True,
                 noise_p=NOISE_P, p_sparse=0.0, level_range=(-40, -15), speed_spread=0.0,
                 p_step=0.0, p_cold=0.0, p_bandlimit=0.0, p_tones=0.0, info=None, step_db=None, band_ratio=None,
                 talker_resampler="scipy", pitch_semitones=0.0, p_high=0.0, babble_voices=(3, 8),
                 babble_snr_range=None):
    """Returns (noisy, clean target, cut-off Hz, snr or None) as float32 arrays
    of length (preroll + seconds) * 48000.

    `noise_p` weighs the noise kinds (file, babble, stationary, two and, with
    a fifth weight, music); with probability `p_sparse` the talker pauses for
    a second on average between clips instead of a quarter, so more of the
    example is noise alone. With probability `p_step` the level changes by
    10 to 30 dB up or down at a moment after the pre-roll (mostly the whole
    input, as a microphone gain does; sometimes the talker alone); with
    `p_cold` the pre-roll holds nothing and speech and noise start together
    at its end; with `p_bandlimit` the whole mixture passes through a round
    trip to 8, 16, 22.05 or 32 kHz; with `p_tones` tone-pair bursts join the
    target. A dict given as `info` receives "cold" and "step_s". `step_db`
    forces a step of the whole input by that many dB and `band_ratio` (up,
    down) a round trip through 48000 * up / down Hz (validation);
    `talker_resampler` chooses the filter back up (band_limit).

    `pitch_semitones` shifts the talkers' clips by up to that many semitones
    (instead of `speed_spread`); with probability `p_high` the SNR is drawn
    from 20 to 40 dB (the calls most people make); babble has
    `babble_voices` (min, max) talkers and, when `babble_snr_range` is
    given, lies that far below the talker: as in a call, where the target is
    the dominant voice. "info" also receives the noise kind."""
    n = int((preroll + seconds) * SR)
    n0 = int(preroll * SR)
    band = "speechbl" in corpus.clips and augment and rng.random() < p_band
    sparse = augment and p_sparse > 0 and rng.random() < p_sparse
    cold = augment and p_cold > 0 and rng.random() < p_cold
    s, cutoff = speech_track(corpus, rng, n, band, 1.0 if sparse else 0.25, speed_spread if augment else 0.0,
                             pitch_semitones if augment else 0.0)
    if cold:
        # The first word starts with the example (after the pre-roll, which
        # holds nothing), within the first 20 ms.
        on = np.nonzero(np.abs(s) > 1e-4)[0]
        first = on[0] if on.size else 0
        s = np.concatenate([np.zeros(n0 + int(rng.uniform(0, 0.02) * SR)), s[first:]])[:n]
        if s.size < n:
            s = np.pad(s, (0, n - s.size))
    if augment and p_tones > 0 and rng.random() < p_tones:
        s = s + tone_bursts(rng, n, n0, active_power(s[n0:]))
    if augment and rng.random() < p_eq:
        s = sosfilt(random_eq(rng), s)
    target = s
    if augment and rng.random() < p_reverb:
        h, ht = room_response(rng)
        target = fftconvolve(s, ht)[:n]
        s = fftconvolve(s, h)[:n]
    level = rng.uniform(*level_range) if augment else -26.0
    p = active_power(target[int(preroll * SR):])
    g = 10 ** (level / 20) / np.sqrt(p + 1e-12) if p > 0 else 1.0
    s, target = s * g, target * g
    clean = snr is None and rng.random() < p_clean
    kind = noise_kind
    if clean:
        noisy = s.copy()
        used_snr = None
    else:
        if snr is not None:
            used_snr = float(snr)
        elif p_high > 0 and rng.random() < p_high:
            used_snr = float(rng.uniform(20, 40))
        else:
            used_snr = float(rng.uniform(*snr_range))
        if kind is None and babble_snr_range is not None:
            kinds = NOISE_KINDS[:len(noise_p)]
            kind = str(rng.choice(kinds, p=np.asarray(noise_p) / np.sum(noise_p)))
            if kind == "music" and "music" not in corpus.clips:
                kind = "file"
            if kind == "babble" and snr is None:
                used_snr = max(used_snr, float(rng.uniform(*babble_snr_range)))
        v = noise_track(corpus, rng, n, kind, noise_p, speed_spread if augment else 0.0, babble_voices)
        if cold:
            v[:n0] = 0
        pv = float((v[int(preroll * SR):] ** 2).mean())
        ps = active_power(s[int(preroll * SR):])
        v *= np.sqrt(ps / (pv + 1e-20) * 10 ** (-used_snr / 10))
        noisy = s + v
    floor = rng.standard_normal(n) * 10 ** (rng.uniform(-105, -85) / 20)
    if cold:
        floor[:n0] = 0
    noisy = noisy + floor
    step_s = None
    if step_db is not None or (augment and p_step > 0 and rng.random() < p_step):
        # A long stretch at one level, then a step: the running normalisations
        # of the features must follow within the next utterance.
        at = n0 + int(rng.uniform(0.3, 0.85) * (n - n0))
        db = step_db if step_db is not None else rng.uniform(10, 30) * (1 if rng.random() < 0.35 else -1)
        g = np.ones(n)
        g[at:] = 10 ** (db / 20)
        if step_db is None and rng.random() < 0.25:  # the talker alone moves away or closer
            noisy = noisy - s + s * g
        else:
            noisy = noisy * g
        target = target * g
        step_s = (at - n0) / SR
    if band_ratio is not None or (augment and p_bandlimit > 0 and rng.random() < p_bandlimit):
        # The talker arrives at a lower rate and is resampled to 48 kHz.
        up, down = band_ratio or ((1, 6), (1, 3), (147, 320), (2, 3))[rng.integers(4)]
        noisy = band_limit(noisy, up, down, talker_resampler)[:n]
        target = band_limit(target, up, down, talker_resampler)[:n]
        cutoff = min(cutoff, 0.95 * SR * up / down / 2)
    if info is not None:
        info["cold"] = cold
        info["step_s"] = step_s
        info["kind"] = None if clean else kind
    peak = np.abs(noisy).max()
    if peak > 0.95:
        noisy *= 0.95 / peak
        target *= 0.95 / peak
    return noisy.astype(np.float32), target.astype(np.float32), cutoff, used_snr
