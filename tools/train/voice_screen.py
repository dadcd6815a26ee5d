"""Finds voices inside the noise and music classes.

A single voice, a shout or a sung line inside a noise example teaches a
suppressor to remove voices, so noise and music files that hold one are kept
out of those classes (prep_data.py). Two checks, either of which excludes a
file:

- its name: words that name voices, speech, singing or exclamations
  (`NAME_PATTERNS`), and the folders of packages known to hold spoken lines
  (`VOICE_PATHS`);
- its audio: the share of the file's active time covered by speech-like
  voiced runs. A run is a stretch of frames whose autocorrelation shows a
  pitch between 70 and 900 Hz (high cartoon voices and children included);
  it is speech-like when it lasts 60 to 600 ms and its pitch glides
  continuously (frame to frame within 1.5 semitones, moving by more than
  0.4 semitone over the run): intonation, where an instrument's note holds
  its pitch or jumps between steady ones. Sung melody with vibrato passes
  this test too, which is wanted: singing is kept out of the music class.

`screen(x, sr)` gives the audio measures, `name_reason(package, path)` the
name check; `verdict(...)` combines them.
"""
import re

import numpy as np
from scipy.signal import resample_poly

# Words in a file's path that name a voice (case-insensitive, whole words
# or word parts between separators).
NAME_PATTERNS = (
    r"voice", r"vox", r"speech", r"speak", r"spoken", r"talk", r"say", r"said", r"sing", r"singing",
    r"vocal", r"choir", r"chant", r"hum(m)?ing", r"whisper", r"laugh", r"giggle", r"scream", r"shout",
    r"yell", r"cry", r"cries", r"sob", r"grunt", r"groan", r"moan", r"sigh", r"cough", r"sneeze",
    r"hurt", r"pain", r"ouch", r"ow", r"oh", r"ohno", r"no+", r"yes", r"yeah", r"yipee", r"yippee",
    r"hooray", r"hurray", r"wow", r"hello", r"hi", r"hey", r"bye", r"go", r"stop", r"ready",
    r"select(ed)?", r"acknowledge", r"ack", r"attack(ed)?", r"underattack", r"help", r"taunt",
    r"announcer?", r"excellent", r"goodidea", r"letsgo", r"ho_yeh", r"death\d*", r"die", r"dying",
    r"injured.*", r"jump", r"superjump", r"backjump", r"suicide", r"friendly_fire\d*", r"happy\d*",
    r"victory", r"defeat", r"tutorial", r"narrat\w*", r"dialog\w*", r"male", r"female",
    r"man", r"woman", r"girl", r"boy", r"kid", r"child", r"baby", r"crowd", r"cheer\w*", r"boo",
    r"applause",
)
_NAME_RE = re.compile(r"(?:^|[^a-z])(" + "|".join(NAME_PATTERNS) + r")(?:\d*)(?=$|[^a-z])")

# Folders of packages whose files are spoken lines whatever they are named.
VOICE_PATHS = (
    ("boswars-data", "/campaigns/tutorial/"),
    ("boswars-data", "/units/"),            # every unit's acknowledgements
    ("pingus-data", "/sounds/"),           # the pingus' exclamations sit beside effects
    ("warmux-data", "/voices/"),
    ("megaglest-data", "/units/"),
    ("megaglest-data", "/voices/"),
)

SR = 16000
FRAME = 480          # 30 ms
HOP = 160            # 10 ms
MIN_F0, MAX_F0 = 70.0, 900.0


def name_reason(package, path):
    """Why the name marks a voice, or None."""
    low = path.lower()
    for pkg, frag in VOICE_PATHS:
        if package == pkg and frag in low:
            # pingus-data's effects live beside its voices: only the voice
            # words of the name count there.
            if pkg == "pingus-data":
                break
            return f"folder {frag or package}"
    stem = low.rsplit("/", 1)[-1].rsplit(".", 1)[0]
    m = _NAME_RE.search(stem)
    if m:
        return f"name '{m.group(1)}'"
    return None


def _frames(x):
    n = 1 + (x.size - FRAME) // HOP
    if n <= 0:
        return np.zeros((0, FRAME))
    idx = np.arange(FRAME)[None, :] + HOP * np.arange(n)[:, None]
    return x[idx]


def pitch_track(x, sr, max_seconds=90.0):
    """(voiced strength [0..1] per 10 ms frame, f0 Hz, active mask)."""
    x = np.asarray(x, dtype=np.float64)
    if x.size > max_seconds * sr:
        x = x[:int(max_seconds * sr)]
    if sr != SR:
        g = np.gcd(int(sr), SR)
        x = resample_poly(x, SR // g, int(sr) // g)
    # Speech band only: low rumble and hiss carry no pitch evidence.
    spectrum = np.fft.rfft(x)
    f = np.fft.rfftfreq(x.size, 1 / SR)
    spectrum[(f < 60) | (f > 4000)] = 0
    x = np.fft.irfft(spectrum, x.size)
    fr = _frames(x)
    if fr.shape[0] == 0:
        return np.zeros(0), np.zeros(0), np.zeros(0, dtype=bool)
    fr = fr - fr.mean(axis=1, keepdims=True)
    fr = fr * np.hanning(FRAME)[None, :]
    e = (fr ** 2).sum(axis=1)
    nfft = 2 * FRAME
    F = np.fft.rfft(fr, nfft, axis=1)
    ac = np.fft.irfft(np.abs(F) ** 2, nfft, axis=1)[:, :FRAME]
    # Normalise by the window's own autocorrelation so long lags are not
    # penalised.
    w = np.hanning(FRAME)
    wac = np.fft.irfft(np.abs(np.fft.rfft(w, nfft)) ** 2, nfft)[:FRAME]
    ac = ac / (ac[:, :1] + 1e-12) / (wac / wac[0] + 1e-3)[None, :]
    lo, hi = int(SR / MAX_F0), int(SR / MIN_F0)
    seg = ac[:, lo:hi]
    k = seg.argmax(axis=1)
    strength = seg[np.arange(seg.shape[0]), k]
    f0 = SR / (lo + k)
    edb = 10 * np.log10(e + 1e-20)
    active = edb > np.percentile(edb, 95) - 35
    return strength, f0, active


def screen(x, sr):
    """Audio measures of one file: active seconds, seconds of speech-like
    voiced runs, their count, and the share of active time they cover."""
    strength, f0, active = pitch_track(x, sr)
    voiced = (strength > 0.5) & active
    semis = 12 * np.log2(np.maximum(f0, 1.0))
    speechlike_frames = 0
    runs = 0
    i = 0
    n = voiced.size
    while i < n:
        if not voiced[i]:
            i += 1
            continue
        j = i
        while j + 1 < n and voiced[j + 1] and abs(semis[j + 1] - semis[j]) < 1.5:
            j += 1
        length = j - i + 1
        if 6 <= length <= 60:
            s = semis[i:j + 1]
            # Smooth out octave-free jitter, then ask for a glide.
            if np.ptp(np.convolve(s, np.ones(3) / 3, mode="valid")) > 0.4:
                speechlike_frames += length
                runs += 1
        i = j + 1
    active_s = active.sum() * HOP / SR
    speech_s = speechlike_frames * HOP / SR
    return {"active_s": float(active_s), "speechlike_s": float(speech_s), "runs": int(runs),
            "share": float(speech_s / active_s) if active_s > 0 else 0.0}


def verdict(package, path, measures, share_limit=0.25, min_runs=2):
    """Reason to keep the file out of the noise and music classes, or None."""
    why = name_reason(package, path)
    if why:
        return why
    if measures["runs"] >= min_runs and measures["share"] > share_limit:
        return f"voice-like audio ({measures['share']:.0%} of active time in {measures['runs']} gliding voiced runs)"
    return None
