"""Prepares the training and validation audio of the noise suppressors.

    /usr/bin/python3 tools/train/prep_data.py --extract /work/datasets/extract \
        --out /work/datasets/prepared [--jobs 4]

Reads the packages that fetch_data.sh downloaded and extracted, and writes
one memory-mappable float32 file per class (48 kHz mono) plus index.json.
Whole packages are held out (split.py): the validation packages are read
only into the *_val classes, the reserved packages never.

- speech_train / speechbl_train: full-band speech (measured cut-off at least
  19 kHz) of tuxpaint-stamps-default and gcin-voice, the shouts, calls and
  cries of warmux-data's voices and pingus-data's four spoken lines (vocal
  effort), and band-limited speech (fillets-ng-data-cs, festvox-ru, the G.722
  prompts of asterisk-core-sounds-{en,es,fr,ru}-g722 decoded with ffmpeg,
  and any clip whose measured cut-off is below 19 kHz), each clip with its
  cut-off.
- noise_train: ambiences and sound effects of many games and sound themes,
  and keyboard typing built from bucklespring-data key samples.
- music_train: the music of game and music packages, a noise class of its
  own (at most MUSIC_MAX_S of each piece); tracker modules are rendered
  with xmp, MP3 and GSM decoded with ffmpeg.
- speech_val, noise_val, music_val: the first fold of validation packages;
  speech_val2, noise_val2, music_val2: the second (split.py).

No noise or music file may hold a voice: one that does teaches the
networks to remove voices. voice_screen.py marks files by name and by a
pitch-glide measure of their audio; marked files stay out of every class
and are listed with the reason in voice_screen.json beside the classes.
- speech_eval / noise_eval: the earlier held-out set inside the training
  packages (held-out tuxpaint languages, split by file hash for noise),
  kept out of training so that set still compares with earlier tables.

Files are deduplicated by the SHA-1 of their bytes, clipped files are
rejected, speech is trimmed of leading and trailing silence and brought to a
common active level. Every clip records its package, so training can weigh
packages rather than files.
"""
import argparse
import hashlib
import io
import json
import os
import sys
import time
import zipfile
from concurrent.futures import ProcessPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import split  # noqa: E402
import voice_screen  # noqa: E402

SR = 48000
FULL_BAND_HZ = 19000.0
SPEECH_LEVEL_DB = -26.0
AUDIO_EXT = (".ogg", ".oga", ".wav", ".opus", ".flac", ".g722", ".gsm", ".mp3", ".xm", ".mod", ".s3m", ".it")
TRACKER_EXT = (".xm", ".mod", ".s3m", ".it")

FULL_SPEECH = ("tuxpaint-stamps-default", "gcin-voice", "warmux-data", "pingus-data",
               "klettres-data", "fillets-ng-data")
BAND_SPEECH = ("fillets-ng-data-cs", "festvox-ru", "asterisk-core-sounds-en-g722",
               "asterisk-core-sounds-es-g722", "asterisk-core-sounds-fr-g722",
               "asterisk-core-sounds-ru-g722", "asterisk-prompt-es-co",
               "asterisk-prompt-fr-armelle")
# Spoken lines inside packages that are otherwise sound effects or music.
SPEECH_INSIDE = {"warmux-data": ("/voices/",),
                 "pingus-data": ("/goodidea.", "/letsgo.", "/ohno.", "/yipee."),
                 "fillets-ng-data": ("/en/",)}
OAD_ZIP = "usr/share/games/0ad/mods/public/public.zip"
MUSIC_MAX_S = 120.0
# Ambience and effect sounds: (package, path fragment that must appear or "").
NOISE_SOURCES = (
    ("redeclipse-data", "/sounds/ambience/"), ("megaglest-data", "/sounds/"),
    ("boswars-data", ""), ("bzflag-data", ""), ("chromium-bsu-data", ""),
    ("extremetuxracer-data", ""), ("freedroidrpg-data", "/sound/effects/"), ("funnyboat", ""),
    ("gnome-audio", ""), ("heroes-sound-effects", ""), ("marsshooter-data", ""),
    ("oxygen-sounds", ""), ("pingus-data", ""), ("sound-theme-freedesktop", ""),
    ("supertux-data", "/sounds/"), ("xmoto-data", ""), ("lmms-common", "/samples/"),
    ("warmux-data", "/sound/default/weapons/"), ("warmux-data", "/sound/default/misc/"),
    ("parsec47-data", ".wav"), ("rrootage-data", ".wav"), ("a7xpg-data", ".wav"), ("mu-cade-data", ".wav"),
    # validation packages
    ("lincity-ng-data", ""), ("scorched3d-data", "/wav/"), ("colobot-common-sounds", "/sounds/"),
    ("garden-of-coloured-lights-data", ""), ("solarwolf", ".wav"), ("tecnoballz-data", ".wav"),
    ("gunroar-data", ".wav"), ("titanion-data", ".wav"), ("torus-trooper-data", ".wav"),
)
MUSIC_SOURCES = (
    ("asc-music", ""), ("drascula-music", ""), ("fb-music-high", ""), ("heroes-sound-tracks", ""),
    ("hyperrogue-music", ""), ("planetblupi-music-ogg", ""), ("warzone2100-music", ""),
    ("freedroidrpg-data", "/sound/music/"), ("supertux-data", "/music/"),
    ("openclonk-data", "/Music.ocg/"), ("nexuiz-music", ".pk3/"), ("warmux-data", "/music/"),
    ("parsec47-data", ".ogg"), ("rrootage-data", ".ogg"), ("a7xpg-data", ".ogg"), ("mu-cade-data", ".ogg"),
    # validation packages
    ("singularity-music", ""), ("scorched3d-data", "/music/"), ("colobot-common-sounds", "/music/"),
    ("heroes-sound-tracks", ""), ("fb-music-high", ""), ("tecnoballz-data", ".mod"), ("asc-music", ""),
    ("gunroar-data", ".ogg"), ("titanion-data", ".ogg"), ("torus-trooper-data", ".ogg"),
)
ZIPS = {"0ad-data": OAD_ZIP}


def package_files(root, package):
    base = os.path.join(root, package)
    out = []
    for d, _, files in os.walk(base):
        for f in files:
            if f.lower().endswith(AUDIO_EXT):
                full = os.path.join(d, f)
                out.append(os.path.relpath(full, base))
    return sorted(out)


def zip_members(root, package, zip_path, prefix):
    """Audio members of a zip inside a package, named by the zip's path inside
    the package followed by the member's path."""
    import zipfile
    with zipfile.ZipFile(os.path.join(root, package, zip_path)) as z:
        return [zip_path + "/" + m for m in sorted(z.namelist())
                if m.startswith(prefix) and m.lower().endswith(AUDIO_EXT)]


def list_sources(root):
    """(kind, package, path inside package, part) of every input file; part is
    "train", "val" (validation package) or "eval" (the earlier held-out files)."""
    items = []

    def part_of(package, held_out):
        fold = split.validation_fold(package)
        if fold:
            return fold
        return "eval" if held_out else "train"

    for pkg in FULL_SPEECH + BAND_SPEECH + split.VALIDATION_SPEECH_PACKAGES:
        if not os.path.isdir(os.path.join(root, pkg)):
            continue
        for p in package_files(root, pkg):
            if pkg in SPEECH_INSIDE and not any(f in p for f in SPEECH_INSIDE[pkg]):
                continue
            if pkg == "tuxpaint-stamps-default" and "_desc" not in os.path.basename(p):
                continue  # only the spoken descriptions; the rest are effects
            if pkg == "ktuberling-data" and "/sounds/" not in p:
                continue
            if pkg == "kajongg" and "/voices/" not in p:
                continue
            held = split.speech_is_held_out(pkg, p) and not split.is_validation_package(pkg)
            items.append(("speech", pkg, p, part_of(pkg, held)))
    for p in package_files(root, "bucklespring-data"):
        items.append(("key", "bucklespring-data", p,
                      part_of("bucklespring-data", split.noise_is_held_out("bucklespring-data", p))))
    for kind, sources in (("ambience", NOISE_SOURCES), ("music", MUSIC_SOURCES)):
        for pkg, frag in sources:
            if not os.path.isdir(os.path.join(root, pkg)) or split.is_reserved(pkg):
                continue
            paths = package_files(root, pkg)
            for d, _, files in os.walk(os.path.join(root, pkg)):
                for f in files:
                    if f.endswith(".pk3"):
                        rel = os.path.relpath(os.path.join(d, f), os.path.join(root, pkg))
                        paths += zip_members(root, pkg, rel, "")
            for p in paths:
                if frag and frag not in p:
                    continue
                if pkg in SPEECH_INSIDE and any(f in p for f in SPEECH_INSIDE[pkg]):
                    continue  # read as speech
                if kind == "ambience" and any(m[1] and m[1] in p for m in MUSIC_SOURCES if m[0] == pkg):
                    continue
                if pkg == "megaglest-data" and "/tilesets/" not in p:
                    continue
                if pkg == "redeclipse-data" or pkg == "megaglest-data":
                    held = split.noise_is_held_out(pkg, p)
                else:
                    held = False
                items.append((kind, pkg, p, part_of(pkg, held)))
    zpath = os.path.join(root, "0ad-data", OAD_ZIP)
    if os.path.exists(zpath):
        for p in zip_members(root, "0ad-data", OAD_ZIP, "audio/ambient/"):
            items.append(("ambience", "0ad-data", p, part_of("0ad-data", split.noise_is_held_out("0ad-data", p))))
    return [it for it in items if not split.is_reserved(it[1])]


def read_bytes(root, pkg, path):
    k = path.find(".zip/") if ".zip/" in path else path.find(".pk3/")
    if k >= 0:
        import zipfile
        with zipfile.ZipFile(os.path.join(root, pkg, path[:k + 4])) as z:
            return z.read(path[k + 5:])
    with open(os.path.join(root, pkg, path), "rb") as f:
        return f.read()


def decode(raw, path):
    """(samples [n, channels] float64, rate); G.722, GSM and MP3 through
    ffmpeg, tracker modules rendered at 48 kHz by xmp."""
    import subprocess
    import soundfile as sf
    low = path.lower()
    ff = {".g722": (["-f", "g722"], 16000), ".gsm": (["-f", "gsm", "-ar", "8000"], 8000),
          ".mp3": (["-f", "mp3"], 48000)}
    for ext, (fmt, rate) in ff.items():
        if low.endswith(ext):
            out = subprocess.run(["ffmpeg", "-v", "error"] + fmt + ["-i", "pipe:0", "-f", "f32le", "-ac", "1",
                                  "-ar", str(rate), "pipe:1"], input=raw, capture_output=True, check=True).stdout
            return np.frombuffer(out, dtype="<f4").astype(np.float64)[:, None], rate
    if low.endswith(TRACKER_EXT):
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "in" + os.path.splitext(low)[1])
            with open(src, "wb") as f:
                f.write(raw)
            subprocess.run(["xmp", "-q", "-f", str(SR), "-o", os.path.join(d, "out.wav"), src],
                           capture_output=True, check=True, timeout=120)
            return sf.read(os.path.join(d, "out.wav"), dtype="float64", always_2d=True)
    return sf.read(io.BytesIO(raw), dtype="float64", always_2d=True)


def measured_cutoff(x, sr):
    """Highest frequency whose long-term level is within 50 dB of the speech
    band's (300 Hz - 3 kHz) median level, in Hz."""
    from scipy.signal import welch
    if x.size < 2048:
        return sr / 2
    f, p = welch(x, sr, nperseg=2048)
    db = 10 * np.log10(p + 1e-20)
    ref = np.median(db[(f >= 300) & (f <= 3000)])
    above = np.nonzero(db > ref - 50)[0]
    return float(f[above[-1]]) if above.size else 0.0


def trim_silence(x, threshold_db=-45.0, frame=480):
    n = x.size // frame
    if n < 3:
        return x
    e = 10 * np.log10((x[:n * frame].reshape(n, frame) ** 2).mean(axis=1) + 1e-12)
    active = np.nonzero(e > e.max() + threshold_db)[0]
    if active.size == 0:
        return x[:0]
    a = max(active[0] - 2, 0) * frame
    b = min(active[-1] + 3, n) * frame
    return x[a:b]


def active_level_db(x, frame=480):
    n = x.size // frame
    e = (x[:n * frame].reshape(n, frame) ** 2).mean(axis=1)
    if not n or e.max() <= 0:
        return -200.0
    act = e[10 * np.log10(e + 1e-12) > 10 * np.log10(e.max()) - 35]
    return 10 * np.log10(act.mean() + 1e-12)


def load_one(args):
    root, kind, pkg, path, part = args
    from scipy.signal import resample_poly
    try:
        raw = read_bytes(root, pkg, path)
        x, sr = decode(raw, path)
    except Exception as e:  # unreadable format
        return {"status": f"unreadable: {type(e).__name__}", "path": path, "package": pkg}
    digest = hashlib.sha1(raw).hexdigest()
    # Clipping: more than a few samples at full scale in any channel.
    peak_count = int((np.abs(x) >= 0.999).sum())
    if peak_count > 3 + 0.0002 * x.size:
        return {"status": "clipped", "path": path, "package": pkg, "sha1": digest}
    x = x.mean(axis=1)
    if kind == "music" and x.size > (MUSIC_MAX_S + 10) * sr:
        x = x[int(10 * sr):int((MUSIC_MAX_S + 10) * sr)]  # past the intro
    if kind in ("ambience", "music"):
        measures = voice_screen.screen(x, sr)
        why = voice_screen.verdict(pkg, path, measures)
        if why:
            return {"status": "voice", "path": path, "package": pkg, "sha1": digest, "kind": kind,
                    "part": part, "reason": why, "measures": measures}
    cutoff = min(measured_cutoff(x, sr), sr / 2)
    if sr != SR:
        g = np.gcd(int(sr), SR)
        x = resample_poly(x, SR // g, int(sr) // g)
    if kind == "speech":
        x = trim_silence(x)
        if x.size < SR // 4:
            return {"status": "too short", "path": path, "package": pkg, "sha1": digest}
        lvl = active_level_db(x)
        x = x * 10 ** ((SPEECH_LEVEL_DB - lvl) / 20)
        if np.abs(x).max() > 0.99:
            x *= 0.99 / np.abs(x).max()
    else:
        rms = np.sqrt((x ** 2).mean())
        if rms < 1e-5:
            return {"status": "silent", "path": path, "package": pkg, "sha1": digest}
        x = x * (0.05 / rms)
    return {"status": "ok", "kind": kind, "package": pkg, "path": path, "part": part,
            "sha1": digest, "sr": int(sr), "cutoff_hz": cutoff, "audio": x.astype(np.float32)}


def typing_sequences(keys, count, seconds, rng):
    """Keyboard noise: key press and release samples at typing rhythms."""
    presses = [k for k in keys if k["path"].endswith("-0.wav")] or keys
    releases = [k for k in keys if k["path"].endswith("-1.wav")] or keys
    out = []
    for _ in range(count):
        n = int(seconds * SR)
        y = np.zeros(n + SR)
        t = int(rng.uniform(0, 0.3) * SR)
        speed = rng.uniform(0.08, 0.25)  # mean time between keys (s)
        while t < n:
            k = presses[rng.integers(len(presses))]["audio"]
            g = 10 ** (rng.uniform(-6, 0) / 20)
            y[t:t + k.size] += g * k[:y.size - t]
            r = t + int(rng.uniform(0.05, 0.14) * SR)
            if r < n:
                k = releases[rng.integers(len(releases))]["audio"]
                y[r:r + k.size] += g * 0.7 * k[:y.size - r]
            gap = rng.exponential(speed) + 0.03
            if rng.random() < 0.05:
                gap += rng.uniform(0.3, 1.5)  # a pause
            t += int(gap * SR)
        y = y[:n]
        y *= 0.05 / (np.sqrt((y ** 2).mean()) + 1e-9)
        out.append(y.astype(np.float32))
    return out


CLASSES = ("speech_train", "speechbl_train", "noise_train", "music_train",
           "speech_val", "speechbl_val", "noise_val", "music_val",
           "speech_val2", "speechbl_val2", "noise_val2", "music_val2",
           "speech_eval", "speechbl_eval", "noise_eval", "music_eval")


class ClassWriter:
    """Appends clips to one float32 file per class as they arrive, so the
    whole corpus never has to fit in memory."""

    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.files = {n: open(os.path.join(out_dir, n + ".f32"), "wb") for n in CLASSES}
        self.entries = {n: [] for n in CLASSES}
        self.pos = {n: 0 for n in CLASSES}

    def add(self, name, clip):
        a = np.ascontiguousarray(clip["audio"], dtype="<f4")
        self.files[name].write(a.tobytes())
        e = {k: clip[k] for k in ("package", "path", "kind", "sha1", "cutoff_hz", "sr") if k in clip}
        e.update(offset=self.pos[name], length=int(a.size))
        self.entries[name].append(e)
        self.pos[name] += a.size

    def close(self):
        out = {}
        for n, f in self.files.items():
            f.close()
            out[n] = {"file": n + ".f32", "samples": self.pos[n], "seconds": self.pos[n] / SR,
                      "clips": self.entries[n]}
        return out


def class_of(r):
    """Class name of a loaded clip, or None when it is not used."""
    if r["kind"] == "speech":
        full = r["package"] not in BAND_SPEECH and r["cutoff_hz"] >= FULL_BAND_HZ
        if not full and r["cutoff_hz"] < 3000:
            return None
        return ("speech_" if full else "speechbl_") + r["part"]
    if r["kind"] == "music":
        return "music_" + r["part"]
    return "noise_" + r["part"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--extract", default="/work/datasets/extract")
    ap.add_argument("--out", default="/work/datasets/prepared")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--seed", type=int, default=1234)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    t0 = time.time()
    items = list_sources(args.extract)
    print(f"{len(items)} candidate files", flush=True)
    stats = {}
    seen = set()
    keys = {"train": [], "eval": [], "val": [], "val2": []}
    screened = []
    writer = ClassWriter(args.out)
    with ProcessPoolExecutor(args.jobs) as ex:
        for i, r in enumerate(ex.map(load_one, [(args.extract,) + it for it in items], chunksize=8)):
            if i % 2000 == 0:
                print(f"  {i} files, {time.time() - t0:.0f} s", flush=True)
            key = r["status"]
            if key == "voice":
                screened.append({k: r[k] for k in ("package", "path", "kind", "part", "reason", "measures")})
            if key == "ok":
                if r["sha1"] in seen:
                    key = "duplicate"
                else:
                    seen.add(r["sha1"])
                    if r["kind"] == "key":
                        keys[r["part"]].append(r)
                    else:
                        name = class_of(r)
                        if name:
                            writer.add(name, r)
            stats[key] = stats.get(key, 0) + 1
    print("file status:", stats, flush=True)
    with open(os.path.join(args.out, "voice_screen.json"), "w") as f:
        json.dump(sorted(screened, key=lambda e: (e["package"], e["path"])), f, indent=1)
    by_pkg = {}
    for e in screened:
        by_pkg[e["package"]] = by_pkg.get(e["package"], 0) + 1
    print("kept out of noise and music for a voice:", by_pkg, flush=True)
    rng = np.random.default_rng(args.seed)
    for part, count in (("train", 120), ("eval", 30)):
        if keys[part]:
            for i, y in enumerate(typing_sequences(keys[part], count, 8.0, rng)):
                writer.add("noise_" + part, {"kind": "typing", "package": "bucklespring-data",
                                             "path": f"typing-{i:03d}", "cutoff_hz": SR / 2, "audio": y})
    classes = writer.close()
    split.check_training_packages({c["package"] for n, cls in classes.items() if n.endswith("_train")
                                   for c in cls["clips"]})
    index = {"sample_rate": SR, "seed": args.seed, "stats": stats, "classes": classes,
             "validation_packages": list(split.VALIDATION_PACKAGES),
             "validation_b_packages": list(split.VALIDATION_B_PACKAGES)}
    for name, cls in index["classes"].items():
        pk = sorted({c["package"] for c in cls["clips"]})
        print(f"{name}: {len(cls['clips'])} clips, {cls['seconds'] / 60:.1f} min, {len(pk)} packages",
              flush=True)
    with open(os.path.join(args.out, "index.json"), "w") as f:
        json.dump(index, f, indent=1)
    print(f"done in {time.time() - t0:.0f} s", flush=True)


if __name__ == "__main__":
    main()
