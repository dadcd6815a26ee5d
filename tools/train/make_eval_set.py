#!/usr/bin/python3
"""Builds the held-out evaluation sets of the noise suppressors.

    /usr/bin/python3 tools/train/make_eval_set.py [--split package|voice] [--fold a|b]
                                                  [--out DIR] [--extract DIR] [--seed N]

--split package (the default) builds the package-held-out set in
/work/datasets/eval-pkg: only the validation packages of split.py, which
training never reads, plus level-step, cold-start, music, tone, DTMF and
8/16/48 kHz talker cases; eval_set_package.py describes it. --fold b builds
the same cases from the second validation fold's packages, in
/work/datasets/eval-pkg-b.

--split voice builds the older voice-held-out set in /work/datasets/eval,
described below. Only material that split.py holds out is read: the tuxpaint descriptions in
the held-out languages and the ktuberling voices for speech, and the noise
files whose path split.py holds out. The set is fixed by the seed: the same
packages and seed give the same files, byte for byte.

Speech clips: one voice (a tuxpaint language or a ktuberling voice folder)
speaks several utterances with short pauses between them, after one second
of lead-in (noise only once mixed), so every clip has speech pauses in which
the remaining noise can be measured and the suppressors have time to adapt.
Full-band recordings only (44.1 kHz and above), resampled to 48 kHz.
Voices are split in two disjoint pools: the ones that talk in the clips and
the ones that make up the babble noise (every third ktuberling voice).

Noise types:
  keyboard    typing built from held-out bucklespring key samples
  ambience    held-out ambiences of 0ad-data, redeclipse-data, megaglest-data
  babble      3 to 8 overlapped talkers of the babble pool
  stationary  white, pink, brown, fan, or mains hum with harmonics

Each speech clip is mixed with a fresh noise excerpt of every type at every
SNR, and also kept clean. Every input, the clean one included, carries a
white noise floor 55 dB below the speech (a microphone's own noise; the
clean reference has none), so no pause is digital silence. The SNR is the speech's active level (the mean
power of its 10 ms frames within 30 dB of its loudest frames) over the
noise's mean power over the whole clip. The speech's active level is drawn
between -36 and -20 dBFS, so quiet talkers are part of the set.

Output (48 kHz mono 16-bit WAV):
  DIR/clean/sNNN.wav                 clean speech (the reference)
  DIR/noisy/sNNN_<type>_<snr>.wav    speech plus noise
  DIR/noisy/sNNN_clean.wav           speech with the noise floor only
  DIR/manifest.tsv                   noisy, clean, noise type, SNR (dB, or
                                     "clean"), noise source, voice, level
  DIR/provenance.json                seed, packages and versions, settings

Files inside 0ad-data's public.zip are named, for the split, by the zip's
path inside the package followed by the member's path
("usr/share/games/0ad/mods/public/public.zip/audio/ambient/...").
"""
import argparse
import glob
import hashlib
import io
import json
import math
import os
import subprocess
import sys
import zipfile

import numpy as np
import scipy.signal
import soundfile as sf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import split  # noqa: E402

RATE = 48000
SNRS_DB = (-5, 0, 5, 10, 20)
NOISE_TYPES = ("keyboard", "ambience", "babble", "stationary")
PACKAGES = ("tuxpaint-stamps-default", "ktuberling-data", "bucklespring-data",
            "0ad-data", "redeclipse-data", "megaglest-data")
ZIP_0AD = "usr/share/games/0ad/mods/public/public.zip"
# Event sounds that sit in the ambience folders but are not backgrounds.
NOT_AMBIENCE = ("wolf", "chicken", "rooster", "teleport", "jumppad", "door", "switch", "hawk")
LEAD_IN_S = 1.0
FLOOR_BELOW_SPEECH_DB = 55.0
TAIL_S = 0.3


def to_48k_mono(data, rate):
    x = np.asarray(data, dtype=np.float64)
    if x.ndim == 2:
        x = x.mean(axis=1)
    if rate != RATE:
        g = math.gcd(RATE, rate)
        x = scipy.signal.resample_poly(x, RATE // g, rate // g)
    return x


def read_audio(source):
    data, rate = sf.read(source, dtype="float64", always_2d=False)
    return data, rate


def frame_powers(x, frame=480):
    n = len(x) // frame
    return (x[:n * frame].reshape(n, frame) ** 2).mean(axis=1)


def active_level(x):
    """Mean power of the 10 ms frames within 30 dB of the loudest ones."""
    p = frame_powers(x)
    if len(p) == 0 or p.max() <= 0:
        return 0.0
    top = np.percentile(p, 95)
    active = p[p >= top * 1e-3]
    return float(active.mean())


def is_clipped(data):
    peak = np.max(np.abs(data)) if data.size else 0.0
    return peak >= 0.999 and np.count_nonzero(np.abs(data) >= 0.999) >= 3


# ---------------------------------------------------------------- discovery

def package_files(extract, package, pattern):
    base = os.path.join(extract, package)
    for path in sorted(glob.glob(os.path.join(base, pattern), recursive=True)):
        yield os.path.relpath(path, base), path


def held_out_speech(extract):
    """(voice, inner path, samples at 48 kHz) of every usable held-out utterance."""
    found = []
    seen = set()
    sources = []
    for inner, path in package_files(extract, "tuxpaint-stamps-default", "usr/share/tuxpaint/**/*_desc*.ogg"):
        if split.speech_is_held_out("tuxpaint-stamps-default", inner):
            sources.append(("tuxpaint-" + split.tuxpaint_language(inner), inner, path))
    for inner, path in package_files(extract, "ktuberling-data", "usr/share/ktuberling/sounds/*/*.*"):
        if not inner.endswith((".wav", ".ogg", ".flac")):
            continue
        if split.speech_is_held_out("ktuberling-data", inner):
            sources.append(("ktuberling-" + inner.split("/")[-2], inner, path))
    for voice, inner, path in sources:
        if sf.info(path).samplerate < 44100:
            continue  # band-limited recording
        data, rate = read_audio(path)
        digest = hashlib.sha1(np.ascontiguousarray(data, dtype="<f4").tobytes()).hexdigest()
        if digest in seen or is_clipped(data):
            continue
        seen.add(digest)
        x = trim_silence(to_48k_mono(data, rate))
        if len(x) < RATE // 4:
            continue
        found.append((voice, inner, x))
    return found


def trim_silence(x):
    """Drops leading and trailing frames more than 45 dB below the loudest."""
    p = frame_powers(x)
    if len(p) == 0 or p.max() <= 0:
        return x[:0]
    keep = np.nonzero(p >= p.max() * 10 ** -4.5)[0]
    return x[keep[0] * 480:(keep[-1] + 1) * 480]


def held_out_noise(extract):
    keys, ambiences = [], []
    for inner, path in package_files(extract, "bucklespring-data", "usr/share/buckle/wav/*.wav"):
        if split.noise_is_held_out("bucklespring-data", inner):
            data, rate = read_audio(path)
            keys.append((inner, to_48k_mono(data, rate)))
    candidates = []
    for inner, path in package_files(extract, "redeclipse-data", "usr/share/games/redeclipse/data/sounds/ambience/**/*.ogg"):
        candidates.append(("redeclipse-data", inner, path))
    for inner, path in package_files(extract, "megaglest-data", "usr/share/games/megaglest/tilesets/*/sounds/*.*"):
        candidates.append(("megaglest-data", inner, path))
    for package, inner, path in candidates:
        name = os.path.basename(inner)
        if any(word in name for word in NOT_AMBIENCE):
            continue
        if not split.noise_is_held_out(package, inner):
            continue
        data, rate = read_audio(path)
        if len(data) / rate >= 2.5:
            ambiences.append((package + ":" + inner, to_48k_mono(data, rate)))
    zpath = os.path.join(extract, "0ad-data", ZIP_0AD)
    if os.path.exists(zpath):
        with zipfile.ZipFile(zpath) as z:
            for member in sorted(z.namelist()):
                if not (member.startswith("audio/ambient/") and member.endswith(".ogg")):
                    continue
                inner = ZIP_0AD + "/" + member
                if any(word in member for word in NOT_AMBIENCE):
                    continue
                if not split.noise_is_held_out("0ad-data", inner):
                    continue
                data, rate = read_audio(io.BytesIO(z.read(member)))
                if len(data) / rate >= 2.5:
                    ambiences.append(("0ad-data:" + inner, to_48k_mono(data, rate)))
    return keys, ambiences


# ---------------------------------------------------------------- building

def make_speech_clip(rng, utterances, target_s):
    """Utterances of one voice with pauses, after a lead-in."""
    parts = [np.zeros(int(LEAD_IN_S * RATE))]
    used = []
    speech = 0
    order = rng.permutation(len(utterances))
    i = 0
    while speech < target_s * RATE:
        inner, x = utterances[order[i % len(order)]]
        i += 1
        if speech > 0:
            parts.append(np.zeros(int(rng.uniform(0.25, 0.7) * RATE)))
        gain = 10 ** (rng.uniform(-3, 3) / 20)  # a voice is not equally loud in every take
        parts.append(x * gain / math.sqrt(max(active_level(x), 1e-20)))
        used.append(inner)
        speech += len(x)
    parts.append(np.zeros(int(TAIL_S * RATE)))
    return np.concatenate(parts), used


def excerpt(rng, x, n):
    """n samples of x from a random start, looped with a short cross-fade when x is shorter."""
    if len(x) >= n:
        start = rng.integers(0, len(x) - n + 1)
        return x[start:start + n].copy()
    fade = min(2400, len(x) // 4)
    ramp = np.linspace(0, 1, fade)
    out = x[:len(x)].copy()
    while len(out) < n:
        joined = out[-fade:] * (1 - ramp) + x[:fade] * ramp
        out = np.concatenate([out[:-fade], joined, x[fade:]])
    start = rng.integers(0, len(out) - n + 1)
    return out[start:start + n]


def keyboard_noise(rng, keys, n):
    """Typing: bursts of key presses 60 to 250 ms apart, with short breaks."""
    out = np.zeros(n)
    t = int(rng.uniform(0, 0.2) * RATE)
    while t < n:
        _, key = keys[rng.integers(len(keys))]
        seg = key[:max(0, min(len(key), n - t))] * 10 ** (rng.uniform(-6, 0) / 20)
        out[t:t + len(seg)] += seg
        t += int(rng.uniform(0.06, 0.25) * RATE)
        if rng.random() < 0.08:
            t += int(rng.uniform(0.3, 1.0) * RATE)
    return out


def babble_noise(rng, babble_voices, n):
    talkers = int(rng.integers(3, 9))
    out = np.zeros(n)
    names = sorted(babble_voices)
    for _ in range(talkers):
        voice = names[rng.integers(len(names))]
        utterances = babble_voices[voice]
        stream = []
        length = 0
        while length < n + RATE:
            _, x = utterances[rng.integers(len(utterances))]
            x = x / math.sqrt(max(active_level(x), 1e-20))
            stream.append(x)
            stream.append(np.zeros(int(rng.uniform(0.02, 0.15) * RATE)))
            length += len(x) + len(stream[-1])
        s = np.concatenate(stream)
        start = rng.integers(0, len(s) - n + 1)
        out += s[start:start + n] * 10 ** (rng.uniform(-4, 4) / 20)
    return out


def shaped_noise(rng, kind, n):
    """White, pink, brown, fan or hum noise of n samples."""
    white = rng.standard_normal(n + RATE)
    if kind == "white":
        x = white
    elif kind in ("pink", "brown", "fan"):
        spectrum = np.fft.rfft(white)
        f = np.fft.rfftfreq(len(white), 1 / RATE)
        f[0] = f[1]
        if kind == "pink":
            shape = 1 / np.sqrt(f)
        elif kind == "brown":
            shape = 1 / np.maximum(f, 20.0)
        else:
            # Broadband air noise rolling off above a few hundred hertz, with
            # the blade-pass tone and its harmonics.
            blade = rng.uniform(80, 160)
            shape = 1 / (1 + (f / rng.uniform(300, 800)) ** 2)
            for h in range(1, 5):
                shape += (8 / h) * np.exp(-0.5 * ((f - h * blade) / 2.0) ** 2)
        x = np.fft.irfft(spectrum * shape, len(white))
    else:  # hum: mains fundamental and harmonics over a little noise
        mains = 50.0 if rng.random() < 0.5 else 60.0
        t = np.arange(len(white)) / RATE
        x = 0.05 * white
        for h in range(1, 10):
            x += (1.0 / h) * np.sin(2 * np.pi * mains * h * t + rng.uniform(0, 2 * np.pi))
    start = rng.integers(0, RATE)
    return x[start:start + n]


def write_wav(path, x):
    sf.write(path, x.astype(np.float32), RATE, subtype="PCM_16")


def deb_version(path):
    out = subprocess.run(["dpkg-deb", "-f", path, "Version"], capture_output=True, text=True)
    return out.stdout.strip()


def package_versions(debs):
    versions = {}
    for package in PACKAGES:
        matches = sorted(glob.glob(os.path.join(debs, package + "_*.deb")))
        if matches:
            versions[package] = deb_version(matches[-1])
    return versions


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--split", choices=("package", "voice"), default="package",
                    help="package: validation packages only (eval_set_package.py); "
                         "voice: held-out voices and noise files of the training packages")
    ap.add_argument("--fold", choices=("a", "b"), default="a",
                    help="validation fold of split.py for --split package: a (VALIDATION_*) or b "
                         "(VALIDATION_B_*)")
    ap.add_argument("--out", default=None,
                    help="default /work/datasets/eval-pkg (package, fold a), /work/datasets/eval-pkg-b "
                         "(package, fold b) or /work/datasets/eval (voice)")
    ap.add_argument("--extract", default="/work/datasets/extract",
                    help="folder with each package extracted under its own name")
    ap.add_argument("--debs", default="/work/datasets/debs", help="the .deb files (for their versions)")
    ap.add_argument("--seed", type=int, default=20261216)
    ap.add_argument("--clips", type=int, default=40, help="speech clips (each in every condition; voice split)")
    ap.add_argument("--speech-seconds", type=float, default=2.2,
                    help="speech per clip, before pauses (voice split)")
    args = ap.parse_args()
    if args.split == "voice" and args.fold != "a":
        ap.error("--fold applies to --split package only")
    if args.split == "package":
        import eval_set_package
        if args.out is None:
            args.out = eval_set_package.FOLDS[args.fold]["out"]
        eval_set_package.build(args)
    else:
        if args.out is None:
            args.out = "/work/datasets/eval"
        build_voice_set(args)


def build_voice_set(args):
    """The voice-held-out set: held-out voices and files of the training packages."""
    rng = np.random.default_rng(args.seed)
    speech = held_out_speech(args.extract)
    keys, ambiences = held_out_noise(args.extract)
    by_voice = {}
    for voice, inner, x in speech:
        by_voice.setdefault(voice, []).append((inner, x))
    voices = sorted(v for v in by_voice if len(by_voice[v]) >= 8)
    # Every third ktuberling voice (in name order) talks only in the babble;
    # the tuxpaint languages, with the most material, always talk in the clips.
    kt = [v for v in voices if v.startswith("ktuberling-")]
    babble_voices = {v: by_voice[v] for i, v in enumerate(kt) if i % 3 == 2}
    talker_voices = [v for v in voices if v not in babble_voices]
    if not talker_voices or not babble_voices or not keys or not ambiences:
        sys.exit("make_eval_set: held-out material missing (voices %d/%d, keys %d, ambiences %d); "
                 "are the packages extracted under %s?" % (len(talker_voices), len(babble_voices),
                                                           len(keys), len(ambiences), args.extract))

    os.makedirs(os.path.join(args.out, "clean"), exist_ok=True)
    os.makedirs(os.path.join(args.out, "noisy"), exist_ok=True)
    rows = []
    for c in range(args.clips):
        voice = talker_voices[c % len(talker_voices)]
        clean, used = make_speech_clip(rng, by_voice[voice], args.speech_seconds)
        level_db = rng.uniform(-36, -20)
        clean *= 10 ** (level_db / 20) / math.sqrt(active_level(clean))  # active level: level_db dBFS
        n = len(clean)
        # A microphone's own noise floor, 55 dB below the speech: without it
        # the pauses between utterances would be digital silence, which no
        # real input has and which throws some noise estimators off.
        floor = rng.standard_normal(n) * 10 ** ((level_db - FLOOR_BELOW_SPEECH_DB) / 20)
        mixes = []
        for noise_type in NOISE_TYPES:
            for snr in SNRS_DB:
                if noise_type == "keyboard":
                    noise, what = keyboard_noise(rng, keys, n), "bucklespring-data keys"
                elif noise_type == "ambience":
                    name, x = ambiences[rng.integers(len(ambiences))]
                    noise, what = excerpt(rng, x, n), name
                    if np.mean(noise ** 2) < 1e-10:
                        noise = excerpt(rng, x, n)
                elif noise_type == "babble":
                    noise, what = babble_noise(rng, babble_voices, n), "babble"
                else:
                    what = ("white", "pink", "brown", "fan", "hum")[rng.integers(5)]
                    noise = shaped_noise(rng, what, n)
                noise_power = max(np.mean(noise ** 2), 1e-30)
                noise = noise * math.sqrt(10 ** ((level_db - snr) / 10) / noise_power)
                mixes.append((noise_type, snr, what, clean + noise + floor))
        # One scale for a clip and all its mixes keeps them in range without
        # changing any SNR; the clean file gets the same scale.
        mixes.append(("none", "clean", "microphone floor", clean + floor))
        peak = max(np.max(np.abs(m[3])) for m in mixes)
        scale = min(1.0, 0.98 / peak)
        clean_name = "clean/s%03d.wav" % c
        write_wav(os.path.join(args.out, clean_name), clean * scale)
        level = level_db + 20 * math.log10(scale)
        for noise_type, snr, what, noisy in mixes:
            if noise_type == "none":
                noisy_name = "noisy/s%03d_clean.wav" % c
            else:
                noisy_name = "noisy/s%03d_%s_%+d.wav" % (c, noise_type, snr)
            write_wav(os.path.join(args.out, noisy_name), noisy * scale)
            rows.append((noisy_name, clean_name, noise_type, str(snr), what, voice, level, ";".join(used)))
        print("clip %d/%d: %s, %.1f s" % (c + 1, args.clips, voice, n / RATE), flush=True)

    with open(os.path.join(args.out, "manifest.tsv"), "w") as f:
        f.write("noisy\tclean\tnoise_type\tsnr_db\tnoise_source\tvoice\tspeech_level_dbfs\tutterances\n")
        for r in rows:
            f.write("%s\t%s\t%s\t%s\t%s\t%s\t%.2f\t%s\n" % r)
    provenance = {
        "seed": args.seed,
        "clips": args.clips,
        "speech_seconds": args.speech_seconds,
        "snrs_db": list(SNRS_DB),
        "noise_types": list(NOISE_TYPES),
        "talker_voices": talker_voices,
        "babble_voices": sorted(babble_voices),
        "key_samples": [k for k, _ in keys],
        "ambiences": [a for a, _ in ambiences],
        "packages": package_versions(args.debs),
        "numpy": np.__version__,
        "scipy": scipy.__version__,
    }
    with open(os.path.join(args.out, "provenance.json"), "w") as f:
        json.dump(provenance, f, indent=1, sort_keys=True)
    print("wrote %d files and manifest.tsv to %s" % (len(rows), args.out))


if __name__ == "__main__":
    main()
