"""The package-held-out evaluation sets (make_eval_set.py --split package).

Each set reads only one validation fold of split.py, whole packages that
training never reads, plus synthetic noise. The same packages, fold and seed
give the same files. `--fold a` (the default, /work/datasets/eval-pkg) and
`--fold b` (/work/datasets/eval-pkg-b) build the same cases by the same code
from different packages; FOLDS below names what each reads.

Fold a (VALIDATION_SPEECH_PACKAGES, VALIDATION_NOISE_PACKAGES):
  voices      ktuberling-data (a voice is a sounds/<voice> folder) and kajongg
              (a voice is a voices/<language>/<voice> folder)
  music       singularity-music, and the music folders of colobot-common-sounds
              and scorched3d-data
  ambience    lincity-ng-data's city sounds (traffic, industry, market, ...)
  effects     scorched3d-data's and colobot-common-sounds' effect sounds

Fold b (VALIDATION_B_SPEECH_PACKAGES, VALIDATION_B_NOISE_PACKAGES):
  voices      klettres-data (a voice is a language folder, its letters and
              syllables together: usr/share/klettres/<lang>/{alpha,syllab}) and
              fillets-ng-data's English dialogue (a voice is one speaker of one
              level: sound/<level>/en/<prefix>-<speaker>-<line>.ogg; the speaker
              "x" names objects and noises, and the files without a speaker
              are key clicks and lock sounds, so neither is speech). That
              dialogue is recorded at 22.05 kHz or below, so the full-band
              rule keeps none of it; provenance.json lists it under
              voices_left_out. The telephone prompt packages of the fold are
              8 kHz and not read.
  music       tracker modules of heroes-sound-tracks, fb-music-high (.xm) and
              tecnoballz-data (.mod), rendered at 48 kHz by xmp; asc-music
              (.mp3); gunroar-data, titanion-data and torus-trooper-data (.ogg)
  ambience    the fold has no ambience package: the effect files of at least
              2 s (jingles, a long explosion) stand in, looped with the same
              cross-fade as fold a's ambience
  effects     the .wav effects of garden-of-coloured-lights-data (wavs/; its
              beat/ folder holds the notes of its music engine, not effects),
              solarwolf, tecnoballz-data, gunroar-data, titanion-data and
              torus-trooper-data
  Every music and effect file of fold b goes through voice_screen.py (its
  name, and its audio in 90 s windows, the music excerpt used included);
  a file it marks is left out of every kind and listed with the reason in
  provenance.json under voice_screen_left_out.

Voices: every usable full-band voice (44.1 kHz and above, at least 8
utterances) of the speech packages, in name order; every third one speaks
only in the babble, the others are the talkers.

Noise kinds (each reported on its own):
  music       see the folds above
  ambience    looped with a cross-fade where shorter than the clip
  effects     a stream of events 0.1 to 0.8 s apart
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
  cold_noise
           cold start before the talker: the noise starts at sample 0, the
           talker 0.5 s later (5 dB SNR); made with a generator of its own
           (seed + 1) after every other case, so the other clips are those
           of a set made without it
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
import re
import subprocess
import tempfile

import numpy as np
import soundfile as sf

import make_eval_set as base
import split
import voice_screen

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
COLD_LEAD_S = 0.5
MUSIC_CLIPS = 8
RATE_TALKERS = 8
TALKER_RATES = (8000, 16000, 48000)
RATE_KINDS = ("white", "ambience", "babble")
RATE_SNRS_DB = (0, 5, 10)
MUSIC_EXCERPT_S = 20.0
MIN_UTTERANCES = 8
# lincity-ng sounds that are interface or one-off events, not ambience.
NOT_AMBIENCE = ("Click", "Window", "Build", "Raze", "RocketExplosion", "RocketTakeoff", "SubstationO")
DTMF_LOW = (697, 770, 852, 941)
DTMF_HIGH = (1209, 1336, 1477, 1633)
TRACKER_EXTENSIONS = (".xm", ".mod")
SCREEN_WINDOW_S = 90.0


def write_wav(path, x, rate=RATE):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    sf.write(path, np.asarray(x, dtype=np.float32), rate, subtype="FLOAT")


def db(x):
    return 10 ** (x / 20)


# ---------------------------------------------------------------- folds
#
# A voice function takes a file's path inside its package and gives the
# voice it belongs to, or None for a file that is no utterance.

def ktuberling_voice(inner):
    if not inner.endswith((".wav", ".ogg", ".flac")):
        return None
    return "ktuberling-" + inner.split("/")[-2]


def kajongg_voice(inner):
    folder = os.path.dirname(inner)[len("usr/share/kajongg/voices/"):]
    return "kajongg-" + folder.replace("/", "-")


def klettres_voice(inner):
    """usr/share/klettres/<lang>/{alpha,syllab}/<name>.ogg: one voice per language."""
    parts = inner.split("/")
    if len(parts) != 6 or parts[4] not in ("alpha", "syllab"):
        return None
    return "klettres-" + parts[3]


def fillets_voice(inner):
    """sound/<level>/en/<prefix>-<speaker>-<line>.ogg: one voice per speaker and level.

    The speaker "x" names objects and noises; names without a speaker (the
    key clicks and lock sounds of two levels) are no dialogue either."""
    parts = inner.split("/")
    m = re.match(r"^[A-Za-z0-9]+-([A-Za-z0-9]+)-", parts[-1])
    if not m or m.group(1) == "x":
        return None
    return "fillets-%s-%s" % (parts[-3], m.group(1))


FOLDS = {
    "a": dict(
        split_fold="val",
        out="/work/datasets/eval-pkg",
        speech_packages=split.VALIDATION_SPEECH_PACKAGES,
        noise_packages=split.VALIDATION_NOISE_PACKAGES,
        speech=(("ktuberling-data", "usr/share/ktuberling/sounds/*/*.*", ktuberling_voice),
                ("kajongg", "usr/share/kajongg/voices/**/*.ogg", kajongg_voice)),
        music=(("singularity-music", "usr/share/games/singularity/music/**/*.ogg"),
               ("colobot-common-sounds", "usr/share/games/colobot/music/*.ogg"),
               ("scorched3d-data", "usr/share/games/scorched3d/data/globalmods/*/data/music/*.ogg")),
        ambience=(("lincity-ng-data", "usr/share/games/lincity-ng/sounds/*.wav"),),
        ambience_min_s=2.5,
        effects=(("scorched3d-data", "usr/share/games/scorched3d/data/globalmods/*/data/wav/**/*.wav"),
                 ("colobot-common-sounds", "usr/share/games/colobot/sounds/*.wav")),
        ambience_from_effects=False,
        screen_voices=False,
    ),
    "b": dict(
        split_fold="val2",
        out="/work/datasets/eval-pkg-b",
        # The fold's telephone prompt packages are 8 kHz: not for a full-band set.
        speech_packages=("klettres-data", "fillets-ng-data"),
        noise_packages=split.VALIDATION_B_NOISE_PACKAGES,
        speech=(("klettres-data", "usr/share/klettres/*/*/*.ogg", klettres_voice),
                ("fillets-ng-data", "usr/share/games/fillets-ng/sound/*/en/*.ogg", fillets_voice)),
        music=(("heroes-sound-tracks", "usr/share/games/heroes/mod/*.xm"),
               ("fb-music-high", "usr/share/games/frozen-bubble/snd/*.xm"),
               ("tecnoballz-data", "usr/share/games/tecnoballz/musics/*.mod"),
               ("asc-music", "usr/share/games/asc/music/*.mp3"),
               ("gunroar-data", "usr/share/games/gunroar/sounds/musics/*.ogg"),
               ("titanion-data", "usr/share/games/titanion/sounds/musics/*.ogg"),
               ("torus-trooper-data", "usr/share/games/torus-trooper/sounds/musics/*.ogg")),
        ambience=(),
        ambience_min_s=2.0,
        effects=(("garden-of-coloured-lights-data", "usr/share/garden/wavs/*.wav"),
                 ("solarwolf", "usr/share/games/solarwolf/data/audio/*.wav"),
                 ("tecnoballz-data", "usr/share/games/tecnoballz/sounds/*.wav"),
                 ("gunroar-data", "usr/share/games/gunroar/sounds/chunks/*.wav"),
                 ("titanion-data", "usr/share/games/titanion/sounds/chunks/*.wav"),
                 ("torus-trooper-data", "usr/share/games/torus-trooper/sounds/chunks/*.wav")),
        ambience_from_effects=True,
        screen_voices=True,
    ),
}


def fold_packages(fold):
    """Every package the fold's tables read, after checking that each is of
    the fold's validation packages and none is reserved."""
    tables = [fold["speech"], fold["music"], fold["ambience"], fold["effects"]]
    read = sorted({entry[0] for table in tables for entry in table})
    allowed = set(fold["speech_packages"]) | set(fold["noise_packages"])
    for package in read:
        if (package not in allowed or split.validation_fold(package) != fold["split_fold"]
                or split.is_reserved(package)):
            raise ValueError("fold reads a package outside its validation packages: " + package)
    return read


# ---------------------------------------------------------------- discovery

def validation_speech(extract, fold):
    """({voice: [(inner path, samples at 48 kHz)]} of the usable full-band
    voices, {voice: why it was left out})."""
    sources = []
    for package, pattern, voice_of in fold["speech"]:
        for inner, path in base.package_files(extract, package, pattern):
            voice = voice_of(inner)
            if voice is not None:
                sources.append((voice, package + "/" + inner, path))
    by_voice, seen, left_out, rates, clipped = {}, set(), {}, {}, {}
    for voice, inner, path in sources:
        rate = sf.info(path).samplerate
        if rate < 44100:
            rates.setdefault(voice, set()).add(rate)
            continue
        data, rate = base.read_audio(path)
        digest = hashlib.sha1(np.ascontiguousarray(data, dtype="<f4").tobytes()).hexdigest()
        if digest in seen or base.is_clipped(data):
            if digest not in seen:
                clipped[voice] = clipped.get(voice, 0) + 1
            continue
        seen.add(digest)
        x = base.trim_silence(base.to_48k_mono(data, rate))
        if len(x) >= RATE // 4:
            by_voice.setdefault(voice, []).append((inner, x))
    for voice in sorted({v for v, _, _ in sources}):
        n = len(by_voice.get(voice, []))
        if n >= MIN_UTTERANCES:
            continue
        why = ["%d usable full-band utterances" % n]
        if voice in rates:
            why.append("files at %s Hz left out as band-limited" % "/".join(str(r) for r in sorted(rates[voice])))
        if voice in clipped:
            why.append("%d clipped files left out" % clipped[voice])
        left_out[voice] = "; ".join(why)
    return {v: u for v, u in by_voice.items() if len(u) >= MIN_UTTERANCES}, left_out


def read_excerpt(path, seconds):
    """Up to `seconds` from the middle of a long file, at 48 kHz mono."""
    info = sf.info(path)
    n = int(seconds * info.samplerate)
    start = max(0, (info.frames - n) // 2)
    data, rate = sf.read(path, start=start, frames=n, dtype="float64", always_2d=False)
    return base.to_48k_mono(data, rate).astype(np.float32)


def readable(path, tmp):
    """A file soundfile reads: tracker modules are rendered to 48 kHz WAV by xmp."""
    if not path.endswith(TRACKER_EXTENSIONS):
        return path
    out = os.path.join(tmp, hashlib.sha1(path.encode("utf-8")).hexdigest() + ".wav")
    subprocess.run(["xmp", "-q", "-f", str(RATE), "-o", out, path], check=True, capture_output=True)
    return out


def mono(data):
    return data.mean(axis=1) if data.ndim == 2 else data


def voice_reason(package, inner, x, rate, excerpt=None):
    """voice_screen's reason to leave a file out, or None: its name, its whole
    audio in equal windows of at most SCREEN_WINDOW_S (the screen looks no
    further into what it is given) and, for music, the excerpt the set uses."""
    why = voice_screen.name_reason(package, inner)
    if why:
        return why
    pieces = []
    n = max(1, int(math.ceil(len(x) / (SCREEN_WINDOW_S * rate))))
    step = int(math.ceil(len(x) / n))
    for k in range(n):
        pieces.append((x[k * step:(k + 1) * step], rate))
    if excerpt is not None:
        pieces.append((excerpt, RATE))
    for piece, r in pieces:
        why = voice_screen.verdict(package, inner, voice_screen.screen(piece, r))
        if why:
            return why
    return None


def validation_noise(extract, fold):
    """(music, ambience, effects, {file: why voice_screen left it out})."""
    music, ambience, effects, left_out = [], [], [], {}
    screen = fold["screen_voices"]
    with tempfile.TemporaryDirectory(prefix="eval-set-") as tmp:
        for package, pattern in fold["music"]:
            for inner, path in base.package_files(extract, package, pattern):
                source = readable(path, tmp)
                x = read_excerpt(source, MUSIC_EXCERPT_S)
                if len(x) >= 5 * RATE and np.mean(x.astype(np.float64) ** 2) > 1e-8:
                    if screen:
                        data, rate = base.read_audio(source)
                        why = voice_reason(package, inner, mono(data), rate, x)
                        if why:
                            left_out[package + "/" + inner] = why
                            continue
                    music.append((package + "/" + inner, x))
    for package, pattern in fold["ambience"]:
        for inner, path in base.package_files(extract, package, pattern):
            if any(word in os.path.basename(inner) for word in NOT_AMBIENCE):
                continue
            data, rate = base.read_audio(path)
            if len(data) / rate >= fold["ambience_min_s"]:
                ambience.append((package + "/" + inner, base.to_48k_mono(data, rate)))
    for package, pattern in fold["effects"]:
        for inner, path in base.package_files(extract, package, pattern):
            data, rate = base.read_audio(path)
            full = base.to_48k_mono(data, rate)
            x = full[:3 * RATE]
            if len(x) >= RATE // 20 and np.mean(x ** 2) > 1e-8:
                if screen:
                    why = voice_reason(package, inner, mono(data), rate)
                    if why:
                        left_out[package + "/" + inner] = why
                        continue
                effects.append((package + "/" + inner, x))
                if fold["ambience_from_effects"] and len(full) >= fold["ambience_min_s"] * RATE:
                    ambience.append((package + "/" + inner, full))
    return music, ambience, effects, left_out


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


def cold_clips(rng, out, talkers, by_voice, noises, case="cold", lead_s=0.0, voice_offset=2):
    """Cold starts: nothing before the clip's first sample. With lead_s the
    noise plays alone that long before the talker (case "cold_noise")."""
    rows = []
    for t in range(COLD_TALKERS):
        voice = talkers[(t * 5 + voice_offset) % len(talkers)]
        clean, _, used = utterance_run(rng, by_voice[voice], 2.0, lead_s)
        clean = np.concatenate([clean, np.zeros(int(base.TAIL_S * RATE))])
        level_db = rng.uniform(-32, -22)
        clean *= db(level_db) / math.sqrt(base.active_level(clean))
        n = len(clean)
        floor = floor_noise(rng, n, level_db)
        clean_name = "cases/%s/c%02d_clean.wav" % (case, t)
        write_wav(os.path.join(out, clean_name), clean)
        for kind in COLD_KINDS:
            noise, what = noises.make(kind, n)
            name = "cases/%s/c%02d_%s_%+d.wav" % (case, t, kind, COLD_SNR_DB)
            write_wav(os.path.join(out, name), clean + at_snr(noise, level_db, COLD_SNR_DB) + floor)
            rows.append(row(name, clean_name, kind, COLD_SNR_DB, what, voice, level_db, used, case))
    return rows


def music_clips(rng, out, music):
    rows = []
    used = set()
    for m in range(MUSIC_CLIPS):
        # Every seventh piece; the next unused one where that comes round
        # again (while the set has enough pieces).
        k = (m * 7) % len(music)
        while k in used and len(used) < len(music):
            k = (k + 1) % len(music)
        used.add(k)
        name_in, x = music[k]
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


def cold_noise_set(args, talkers, by_voice, music, ambience, effects, babble_voices):
    rng = np.random.default_rng(args.seed + 1)
    noises = noise_maker(rng, music, ambience, effects, babble_voices)
    return cold_clips(rng, args.out, talkers, by_voice, noises, "cold_noise", COLD_LEAD_S, 3)


def build(args):
    fold = FOLDS[args.fold]
    packages = fold_packages(fold)
    rng = np.random.default_rng(args.seed)
    by_voice, voices_left_out = validation_speech(args.extract, fold)
    music, ambience, effects, screened_out = validation_noise(args.extract, fold)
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
    rows += cold_noise_set(args, talkers, by_voice, music, ambience, effects, babble_voices)
    with open(os.path.join(args.out, "manifest.tsv"), "w") as f:
        f.write("\t".join(COLUMNS) + "\n")
        for r in rows:
            f.write("\t".join(r[c] for c in COLUMNS) + "\n")
    versions = {}
    for package in packages:
        matches = sorted(glob.glob(os.path.join(args.debs, package + "_*.deb")))
        if matches:
            versions[package] = base.deb_version(matches[-1])
    provenance = {
        "split": "package",
        "fold": args.fold,
        "speech_packages": list(fold["speech_packages"]),
        "noise_packages": list(fold["noise_packages"]),
        "seed": args.seed,
        "speech_clips": SPEECH_CLIPS,
        "snrs_db": list(SNRS_DB),
        "noise_kinds": list(NOISE_KINDS),
        "talker_voices": talkers,
        "babble_voices": sorted(babble_voices),
        "voices_left_out": voices_left_out,
        "music": [m for m, _ in music],
        "ambience": [a for a, _ in ambience],
        "ambience_from_effects": fold["ambience_from_effects"],
        "effects": [e for e, _ in effects],
        "voice_screen": fold["screen_voices"],
        "voice_screen_left_out": screened_out,
        "steps_db": list(STEPS_DB),
        "talker_rates": list(TALKER_RATES),
        "packages": versions,
        "numpy": np.__version__,
    }
    with open(os.path.join(args.out, "provenance.json"), "w") as f:
        json.dump(provenance, f, indent=1, sort_keys=True)
    print("wrote %d rows to %s/manifest.tsv" % (len(rows), args.out))
