"""The package-held-out evaluation set (make_eval_set.py --split package).

Reads only the validation packages of split.py, which training never reads:
talkers and babble voices from ktuberling-data and kajongg, noises from
singularity-music, lincity-ng-data, scorched3d-data and colobot-common-sounds,
plus synthetic noise. The same packages and seed give the same files.

Voices: every usable full-band voice (44.1 kHz and above, at least 8
utterances) of the speech packages, in name order; every third one speaks
only in the babble, the others are the talkers.

Noise kinds (each reported on its own):
  music       singularity-music, and the music folders of colobot-common-sounds
              and scorched3d-data
  ambience    lincity-ng-data's city sounds (traffic, industry, market, ...),
              looped with a cross-fade where shorter than the clip
  effects     scorched3d-data's and colobot-common-sounds' effect sounds, as a
              stream of events 0.1 to 0.8 s apart
  babble      3 to 8 overlapped babble voices
  stationary  white, pink or brown noise
  fan_hum     fan noise (air noise and blade-pass harmonics) with mains hum

Cases (manifest column "case"):
  speech   speech clips as in the voice-held-out set: 1 s lead-in, utterances
           with pauses, every kind at every SNR and clean
  step     level steps: a long stretch of speech (pink noise at 10 dB SNR, or
           only the microphone floor), then the whole input changes by
           step_db at sample step_at, in a pause, and further utterances
           follow; first_start/first_end bound the first utterance after the
           step. "reference" names the same clip without the step (step_db 0),
           whose output the step clip's output is compared with
  cold     cold start: speech and noise (5 dB SNR) both start at sample 0
  music    validation music alone, no speech (clean: "-")
  tone     a steady 440 Hz or 1 kHz tone, 10 s (clean: "-")
  dtmf     the 16 DTMF tone pairs, 100 ms bursts and 100 ms gaps, repeated for
           8 s (clean: "-")
  rate     talkers at 8, 16 and 48 kHz: one 48 kHz mix (white noise, ambience
           and babble at 0, 5 and 10 dB, and clean) resampled to the rate with
           scipy's resample_poly (a Kaiser-windowed low-pass at the lower
           Nyquist frequency); the clean file is the clean clip taken through
           the same resampling. The files are at that rate.

Every input carries a white microphone floor 55 dB below the speech (tones,
DTMF and music: below their own level). Files are 32-bit float WAV, so quiet
passages (a level step down to -52 dBFS speech) keep their floor instead of
16-bit quantisation noise.

Manifest columns: noisy, clean, noise_type, snr_db, noise_source, voice,
speech_level_dbfs, utterances, case, rate, step_at, step_db, first_start,
first_end, reference ("-" where a column does not apply). Sample positions
are at 48 kHz and count from the file's first sample.
"""
import glob
import hashlib
import json
import math
import os

import numpy as np
import soundfile as sf

import make_eval_set as base
import split

RATE = base.RATE
SNRS_DB = base.SNRS_DB
NOISE_KINDS = ("music", "ambience", "effects", "babble", "stationary", "fan_hum")
SPEECH_CLIPS = 24
STEP_TALKERS = 4
STEPS_DB = (-30, -20, -10, 30)
STEP_SNR_DB = 10
COLD_TALKERS = 8
COLD_KINDS = ("stationary", "babble", "ambience")
COLD_SNR_DB = 5
MUSIC_CLIPS = 8
RATE_TALKERS = 8
TALKER_RATES = (8000, 16000, 48000)
RATE_KINDS = ("white", "ambience", "babble")
RATE_SNRS_DB = (0, 5, 10)
MUSIC_EXCERPT_S = 20.0
# lincity-ng sounds that are interface or one-off events, not ambience.
NOT_AMBIENCE = ("Click", "Window", "Build", "Raze", "RocketExplosion", "RocketTakeoff", "SubstationO")
DTMF_LOW = (697, 770, 852, 941)
DTMF_HIGH = (1209, 1336, 1477, 1633)


def write_wav(path, x, rate=RATE):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    sf.write(path, np.asarray(x, dtype=np.float32), rate, subtype="FLOAT")


def db(x):
    return 10 ** (x / 20)


# ---------------------------------------------------------------- discovery

def validation_speech(extract):
    """{voice: [(inner path, samples at 48 kHz)]} of the usable full-band voices."""
    sources = []
    for inner, path in base.package_files(extract, "ktuberling-data", "usr/share/ktuberling/sounds/*/*.*"):
        if inner.endswith((".wav", ".ogg", ".flac")):
            sources.append(("ktuberling-" + inner.split("/")[-2], "ktuberling-data/" + inner, path))
    for inner, path in base.package_files(extract, "kajongg", "usr/share/kajongg/voices/**/*.ogg"):
        folder = os.path.dirname(inner)[len("usr/share/kajongg/voices/"):]
        sources.append(("kajongg-" + folder.replace("/", "-"), "kajongg/" + inner, path))
    by_voice, seen = {}, set()
    for voice, inner, path in sources:
        if sf.info(path).samplerate < 44100:
            continue
        data, rate = base.read_audio(path)
        digest = hashlib.sha1(np.ascontiguousarray(data, dtype="<f4").tobytes()).hexdigest()
        if digest in seen or base.is_clipped(data):
            continue
        seen.add(digest)
        x = base.trim_silence(base.to_48k_mono(data, rate))
        if len(x) >= RATE // 4:
            by_voice.setdefault(voice, []).append((inner, x))
    return {v: u for v, u in by_voice.items() if len(u) >= 8}


def read_excerpt(path, seconds):
    """Up to `seconds` from the middle of a long file, at 48 kHz mono."""
    info = sf.info(path)
    n = int(seconds * info.samplerate)
    start = max(0, (info.frames - n) // 2)
    data, rate = sf.read(path, start=start, frames=n, dtype="float64", always_2d=False)
    return base.to_48k_mono(data, rate).astype(np.float32)


def validation_noise(extract):
    music, ambience, effects = [], [], []
    patterns = (("singularity-music", "usr/share/games/singularity/music/**/*.ogg"),
                ("colobot-common-sounds", "usr/share/games/colobot/music/*.ogg"),
                ("scorched3d-data", "usr/share/games/scorched3d/data/globalmods/*/data/music/*.ogg"))
    for package, pattern in patterns:
        for inner, path in base.package_files(extract, package, pattern):
            x = read_excerpt(path, MUSIC_EXCERPT_S)
            if len(x) >= 5 * RATE and np.mean(x.astype(np.float64) ** 2) > 1e-8:
                music.append((package + "/" + inner, x))
    for inner, path in base.package_files(extract, "lincity-ng-data", "usr/share/games/lincity-ng/sounds/*.wav"):
        if any(word in os.path.basename(inner) for word in NOT_AMBIENCE):
            continue
        data, rate = base.read_audio(path)
        if len(data) / rate >= 2.5:
            ambience.append(("lincity-ng-data/" + inner, base.to_48k_mono(data, rate)))
    patterns = (("scorched3d-data", "usr/share/games/scorched3d/data/globalmods/*/data/wav/**/*.wav"),
                ("colobot-common-sounds", "usr/share/games/colobot/sounds/*.wav"))
    for package, pattern in patterns:
        for inner, path in base.package_files(extract, package, pattern):
            data, rate = base.read_audio(path)
            x = base.to_48k_mono(data, rate)[:3 * RATE]
            if len(x) >= RATE // 20 and np.mean(x ** 2) > 1e-8:
                effects.append((package + "/" + inner, x))
    return music, ambience, effects


# ---------------------------------------------------------------- noises

def effects_noise(rng, effects, n):
    """Effect sounds one after another, 0.1 to 0.8 s apart, levels within 10 dB."""
    out = np.zeros(n)
    t = int(rng.uniform(0, 0.3) * RATE)
    names = []
    while t < n:
        name, x = effects[rng.integers(len(effects))]
        x = x / math.sqrt(max(base.active_level(x), 1e-20)) * db(rng.uniform(-10, 0))
        seg = x[:n - t]
        out[t:t + len(seg)] += seg
        names.append(name)
        t += len(x) + int(rng.uniform(0.1, 0.8) * RATE)
    return out, "effects: " + ",".join(sorted(set(names))[:6])


def fan_hum_noise(rng, n):
    fan = base.shaped_noise(rng, "fan", n)
    hum = base.shaped_noise(rng, "hum", n)
    hum *= math.sqrt(np.mean(fan ** 2) / max(np.mean(hum ** 2), 1e-30)) * db(rng.uniform(-10, -3))
    return fan + hum


class noise_maker:
    def __init__(self, rng, music, ambience, effects, babble_voices):
        self.rng, self.music, self.ambience, self.effects, self.babble = rng, music, ambience, effects, babble_voices

    def make(self, kind, n):
        """(noise of n samples, what it is)."""
        rng = self.rng
        if kind == "music":
            name, x = self.music[rng.integers(len(self.music))]
            return base.excerpt(rng, x.astype(np.float64), n), name
        if kind == "ambience":
            name, x = self.ambience[rng.integers(len(self.ambience))]
            noise = base.excerpt(rng, x, n)
            if np.mean(noise ** 2) < 1e-10:
                noise = base.excerpt(rng, x, n)
            return noise, name
        if kind == "effects":
            return effects_noise(rng, self.effects, n)
        if kind == "babble":
            return base.babble_noise(rng, self.babble, n), "babble"
        if kind == "stationary":
            what = ("white", "pink", "brown")[rng.integers(3)]
            return base.shaped_noise(rng, what, n), what
        if kind in ("white", "pink", "brown"):
            return base.shaped_noise(rng, kind, n), kind
        if kind == "fan_hum":
            return fan_hum_noise(rng, n), "fan and mains hum"
        raise ValueError(kind)


def at_snr(noise, level_db, snr_db):
    """noise scaled to snr_db below a speech active level of level_db dBFS."""
    power = max(np.mean(noise ** 2), 1e-30)
    return noise * math.sqrt(10 ** ((level_db - snr_db) / 10) / power)


# ---------------------------------------------------------------- clips

def utterance_run(rng, utterances, target_s, lead_in_s, first_pause=False):
    """Utterances with 0.25 to 0.7 s pauses: (signal at unit active level per
    utterance, [(start, end) of each utterance], inner paths)."""
    parts = [np.zeros(int(lead_in_s * RATE))]
    at = len(parts[0])
    bounds, used = [], []
    order = rng.permutation(len(utterances))
    speech, i = 0, 0
    while speech < target_s * RATE:
        inner, x = utterances[order[i % len(order)]]
        if i > 0 or first_pause:
            gap = np.zeros(int(rng.uniform(0.25, 0.7) * RATE))
            parts.append(gap)
            at += len(gap)
        i += 1
        y = x * db(rng.uniform(-3, 3)) / math.sqrt(max(base.active_level(x), 1e-20))
        parts.append(y)
        bounds.append((at, at + len(y)))
        at += len(y)
        used.append(inner)
        speech += len(x)
    return np.concatenate(parts), bounds, used


def floor_noise(rng, n, level_db):
    return rng.standard_normal(n) * db(level_db - base.FLOOR_BELOW_SPEECH_DB)


def row(noisy, clean, noise_type, snr, what, voice, level, used, case, rate=RATE, step_at="-", step_db="-",
        first_start="-", first_end="-", reference="-"):
    return dict(noisy=noisy, clean=clean, noise_type=noise_type, snr_db=str(snr), noise_source=what, voice=voice,
                speech_level_dbfs="%.2f" % level, utterances=";".join(used), case=case, rate=str(rate),
                step_at=str(step_at), step_db=str(step_db), first_start=str(first_start),
                first_end=str(first_end), reference=reference)


COLUMNS = ("noisy", "clean", "noise_type", "snr_db", "noise_source", "voice", "speech_level_dbfs", "utterances",
           "case", "rate", "step_at", "step_db", "first_start", "first_end", "reference")


def speech_clips(rng, out, talkers, by_voice, noises):
    rows = []
    for c in range(SPEECH_CLIPS):
        voice = talkers[c % len(talkers)]
        clean, _, used = utterance_run(rng, by_voice[voice], 2.2, base.LEAD_IN_S)
        clean = np.concatenate([clean, np.zeros(int(base.TAIL_S * RATE))])
        level_db = rng.uniform(-36, -20)
        clean *= db(level_db) / math.sqrt(base.active_level(clean))
        n = len(clean)
        floor = floor_noise(rng, n, level_db)
        mixes = []
        for kind in NOISE_KINDS:
            for snr in SNRS_DB:
                noise, what = noises.make(kind, n)
                mixes.append((kind, snr, what, clean + at_snr(noise, level_db, snr) + floor))
        mixes.append(("none", "clean", "microphone floor", clean + floor))
        scale = min(1.0, 0.98 / max(np.max(np.abs(m[3])) for m in mixes))
        clean_name = "clean/s%03d.wav" % c
        write_wav(os.path.join(out, clean_name), clean * scale)
        level = level_db + 20 * math.log10(scale)
        for kind, snr, what, noisy in mixes:
            name = "noisy/s%03d_clean.wav" % c if kind == "none" else "noisy/s%03d_%s_%+d.wav" % (c, kind, snr)
            write_wav(os.path.join(out, name), noisy * scale)
            rows.append(row(name, clean_name, kind, snr, what, voice, level, used, "speech"))
        print("speech clip %d/%d: %s, %.1f s" % (c + 1, SPEECH_CLIPS, voice, n / RATE), flush=True)
    return rows


def step_clips(rng, out, talkers, by_voice, noises):
    """Per talker: a long stretch, a step in a pause, further utterances."""
    rows = []
    for t in range(STEP_TALKERS):
        voice = talkers[(t * 3 + 1) % len(talkers)]
        before, _, used_a = utterance_run(rng, by_voice[voice], 8.0, base.LEAD_IN_S)
        after, bounds_b, used_b = utterance_run(rng, by_voice[voice], 3.0, 0.0, first_pause=True)
        tail = np.zeros(int(base.TAIL_S * RATE))
        unit = np.concatenate([before, after, tail])
        step_at = len(before) + (bounds_b[0][0] // 2)  # mid-pause
        first = (len(before) + bounds_b[0][0], len(before) + bounds_b[0][1])
        unit /= math.sqrt(base.active_level(before))
        n = len(unit)
        noise, what = noises.make("pink", n)
        white = rng.standard_normal(n)
        used = used_a + used_b
        for variant in ("noise", "floor"):
            # Drops start loud, the rise starts quiet; each base level has its
            # own clip without a step.
            for base_db, steps in ((-22.0, (0,) + tuple(s for s in STEPS_DB if s < 0)),
                                   (-54.0, (0,) + tuple(s for s in STEPS_DB if s > 0))):
                clean = unit * db(base_db)
                mix = clean + white * db(base_db - base.FLOOR_BELOW_SPEECH_DB)
                if variant == "noise":
                    mix = mix + at_snr(noise, base_db, STEP_SNR_DB)
                ref_name = "cases/step/t%02d_%s_%+d_nostep.wav" % (t, variant, int(base_db))
                for step in steps:
                    gain = np.ones(n)
                    gain[step_at:] = db(step)
                    name = ref_name if step == 0 else "cases/step/t%02d_%s_%+d_step%+d.wav" % (t, variant,
                                                                                              int(base_db), step)
                    clean_name = name.replace(".wav", "_clean.wav")
                    write_wav(os.path.join(out, name), mix * gain)
                    write_wav(os.path.join(out, clean_name), clean * gain)
                    rows.append(row(name, clean_name, "pink" if variant == "noise" else "none",
                                    STEP_SNR_DB if variant == "noise" else "clean",
                                    what if variant == "noise" else "microphone floor", voice, base_db, used, "step",
                                    step_at=step_at, step_db=step, first_start=first[0], first_end=first[1],
                                    reference=ref_name))
        print("step talker %d/%d: %s, %.1f s" % (t + 1, STEP_TALKERS, voice, n / RATE), flush=True)
    return rows


def cold_clips(rng, out, talkers, by_voice, noises):
    rows = []
    for t in range(COLD_TALKERS):
        voice = talkers[(t * 5 + 2) % len(talkers)]
        clean, _, used = utterance_run(rng, by_voice[voice], 2.0, 0.0)
        clean = np.concatenate([clean, np.zeros(int(base.TAIL_S * RATE))])
        level_db = rng.uniform(-32, -22)
        clean *= db(level_db) / math.sqrt(base.active_level(clean))
        n = len(clean)
        floor = floor_noise(rng, n, level_db)
        clean_name = "cases/cold/c%02d_clean.wav" % t
        write_wav(os.path.join(out, clean_name), clean)
        for kind in COLD_KINDS:
            noise, what = noises.make(kind, n)
            name = "cases/cold/c%02d_%s_%+d.wav" % (t, kind, COLD_SNR_DB)
            write_wav(os.path.join(out, name), clean + at_snr(noise, level_db, COLD_SNR_DB) + floor)
            rows.append(row(name, clean_name, kind, COLD_SNR_DB, what, voice, level_db, used, "cold"))
    return rows


def music_clips(rng, out, music):
    rows = []
    for m in range(MUSIC_CLIPS):
        name_in, x = music[(m * 7) % len(music)]
        n = 6 * RATE
        y = base.excerpt(rng, x.astype(np.float64), n)
        level_db = rng.uniform(-32, -22)
        y *= db(level_db) / math.sqrt(max(base.active_level(y), 1e-20))
        y += floor_noise(rng, n, level_db)
        name = "cases/music/m%02d.wav" % m
        write_wav(os.path.join(out, name), y)
        rows.append(row(name, "-", "music", "-", name_in, "-", level_db, [], "music"))
    return rows


def tone_clips(rng, out):
    rows = []
    t = np.arange(10 * RATE) / RATE
    for freq in (440, 1000):
        x = db(-20) * math.sqrt(2) * np.sin(2 * np.pi * freq * t) + floor_noise(rng, len(t), -20)
        name = "cases/tone/tone_%d.wav" % freq
        write_wav(os.path.join(out, name), x)
        rows.append(row(name, "-", "tone", "-", "%d Hz sine" % freq, "-", -20.0, [], "tone"))
    burst, gap = RATE // 10, RATE // 10
    n = 8 * RATE
    x = np.zeros(n)
    k, at = 0, 0
    tb = np.arange(burst) / RATE
    ramp = np.minimum(1.0, np.minimum(np.arange(burst), np.arange(burst)[::-1]) / 96.0)  # 2 ms edges
    while at + burst <= n:
        lo, hi = DTMF_LOW[k % 16 // 4], DTMF_HIGH[k % 4]
        x[at:at + burst] = db(-23) * math.sqrt(2) * (np.sin(2 * np.pi * lo * tb) + np.sin(2 * np.pi * hi * tb)) * ramp
        at += burst + gap
        k += 1
    x += floor_noise(rng, n, -20)
    name = "cases/tone/dtmf.wav"
    write_wav(os.path.join(out, name), x)
    rows.append(row(name, "-", "dtmf", "-", "16 DTMF pairs, 100 ms on, 100 ms off", "-", -20.0, [], "dtmf"))
    return rows


def resample_to(x, rate):
    if rate == RATE:
        return x
    import scipy.signal
    g = math.gcd(RATE, rate)
    return scipy.signal.resample_poly(x, rate // g, RATE // g)


def rate_clips(rng, out, talkers, by_voice, noises):
    rows = []
    for c in range(RATE_TALKERS):
        voice = talkers[(c * 3 + 2) % len(talkers)]
        clean, _, used = utterance_run(rng, by_voice[voice], 2.2, base.LEAD_IN_S)
        clean = np.concatenate([clean, np.zeros(int(base.TAIL_S * RATE))])
        level_db = rng.uniform(-34, -22)
        clean *= db(level_db) / math.sqrt(base.active_level(clean))
        n = len(clean) // 480 * 480  # whole 10 ms blocks at every rate
        clean = clean[:n]
        floor = floor_noise(rng, n, level_db)
        mixes = [("none", "clean", "microphone floor", clean + floor)]
        for kind in RATE_KINDS:
            for snr in RATE_SNRS_DB:
                noise, what = noises.make(kind, n)
                mixes.append((kind, snr, what, clean + at_snr(noise, level_db, snr) + floor))
        scale = min(1.0, 0.9 / max(np.max(np.abs(m[3])) for m in mixes))
        for rate in TALKER_RATES:
            clean_name = "cases/rate/%d/r%02d_clean_ref.wav" % (rate, c)
            write_wav(os.path.join(out, clean_name), resample_to(clean * scale, rate), rate)
            for kind, snr, what, noisy in mixes:
                name = "cases/rate/%d/r%02d_%s.wav" % (rate, c, "clean" if kind == "none" else "%s_%+d" % (kind, snr))
                write_wav(os.path.join(out, name), resample_to(noisy * scale, rate), rate)
                rows.append(row(name, clean_name, kind, snr, what, voice, level_db + 20 * math.log10(scale), used,
                                "rate", rate=rate))
    return rows


def build(args):
    rng = np.random.default_rng(args.seed)
    by_voice = validation_speech(args.extract)
    music, ambience, effects = validation_noise(args.extract)
    voices = sorted(by_voice)
    babble_voices = {v: by_voice[v] for i, v in enumerate(voices) if i % 3 == 2}
    talkers = [v for v in voices if v not in babble_voices]
    if not talkers or not babble_voices or not music or not ambience or not effects:
        raise SystemExit("make_eval_set: validation material missing (talkers %d, babble voices %d, music %d, "
                         "ambience %d, effects %d); are the packages extracted under %s?"
                         % (len(talkers), len(babble_voices), len(music), len(ambience), len(effects), args.extract))
    noises = noise_maker(rng, music, ambience, effects, babble_voices)
    rows = speech_clips(rng, args.out, talkers, by_voice, noises)
    rows += step_clips(rng, args.out, talkers, by_voice, noises)
    rows += cold_clips(rng, args.out, talkers, by_voice, noises)
    rows += music_clips(rng, args.out, music)
    rows += tone_clips(rng, args.out)
    rows += rate_clips(rng, args.out, talkers, by_voice, noises)
    with open(os.path.join(args.out, "manifest.tsv"), "w") as f:
        f.write("\t".join(COLUMNS) + "\n")
        for r in rows:
            f.write("\t".join(r[c] for c in COLUMNS) + "\n")
    versions = {}
    for package in split.VALIDATION_PACKAGES:
        matches = sorted(glob.glob(os.path.join(args.debs, package + "_*.deb")))
        if matches:
            versions[package] = base.deb_version(matches[-1])
    provenance = {
        "split": "package",
        "seed": args.seed,
        "speech_clips": SPEECH_CLIPS,
        "snrs_db": list(SNRS_DB),
        "noise_kinds": list(NOISE_KINDS),
        "talker_voices": talkers,
        "babble_voices": sorted(babble_voices),
        "music": [m for m, _ in music],
        "ambience": [a for a, _ in ambience],
        "effects": [e for e, _ in effects],
        "steps_db": list(STEPS_DB),
        "talker_rates": list(TALKER_RATES),
        "packages": versions,
        "numpy": np.__version__,
    }
    with open(os.path.join(args.out, "provenance.json"), "w") as f:
        json.dump(provenance, f, indent=1, sort_keys=True)
    print("wrote %d rows to %s/manifest.tsv" % (len(rows), args.out))
