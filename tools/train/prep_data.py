"""Prepares the training and evaluation audio of the noise suppressors.

    /usr/bin/python3 tools/train/prep_data.py --extract /work/datasets/extract \
        --out /work/datasets/prepared [--jobs 4]

Reads the packages that fetch_data.sh downloaded and extracted, and writes
one memory-mappable float32 file per class (48 kHz mono) plus index.json:

- speech_train / speech_eval: full-band speech (measured cut-off at least
  19 kHz), from tuxpaint-stamps-default, klettres-data, gcin-voice, kajongg;
  speech_eval holds the held-out languages and ktuberling-data (split.py).
- speechbl_train / speechbl_eval: band-limited speech (fillets-ng-data-cs,
  festvox-ru and any clip whose measured cut-off is below 19 kHz), each clip
  with its cut-off in the index; training masks the loss above it.
- noise_train / noise_eval: ambiences (redeclipse-data, megaglest-data,
  0ad-data) and keyboard typing sequences built from bucklespring-data key
  samples, split by file (split.py) before anything else.

The split is applied to every file first; files are deduplicated by the
SHA-1 of their bytes, clipped files are rejected, and speech is trimmed of
leading and trailing silence and brought to a common active level.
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

SR = 48000
FULL_BAND_HZ = 19000.0
SPEECH_LEVEL_DB = -26.0
AUDIO_EXT = (".ogg", ".wav", ".opus", ".flac")

FULL_SPEECH = ("tuxpaint-stamps-default", "klettres-data", "gcin-voice", "kajongg", "ktuberling-data")
BAND_SPEECH = ("fillets-ng-data-cs", "festvox-ru")
OAD_ZIP = "usr/share/games/0ad/mods/public/public.zip"


def package_files(root, package):
    base = os.path.join(root, package)
    out = []
    for d, _, files in os.walk(base):
        for f in files:
            if f.lower().endswith(AUDIO_EXT):
                full = os.path.join(d, f)
                out.append(os.path.relpath(full, base))
    return sorted(out)


def list_sources(root):
    """(kind, package, path inside package, held out) of every input file."""
    items = []
    for pkg in FULL_SPEECH + BAND_SPEECH:
        for p in package_files(root, pkg):
            if pkg == "tuxpaint-stamps-default" and "_desc" not in os.path.basename(p):
                continue  # only the spoken descriptions; the rest are effects
            if pkg == "ktuberling-data" and "/sounds/" not in p:
                continue
            items.append(("speech", pkg, p, split.speech_is_held_out(pkg, p)))
    for p in package_files(root, "bucklespring-data"):
        items.append(("key", "bucklespring-data", p, split.noise_is_held_out("bucklespring-data", p)))
    for p in package_files(root, "redeclipse-data"):
        if "/sounds/ambience/" in p:
            items.append(("ambience", "redeclipse-data", p, split.noise_is_held_out("redeclipse-data", p)))
    for p in package_files(root, "megaglest-data"):
        name = os.path.basename(p).lower()
        if "/tilesets/" in p and "/sounds/" in p and any(k in name for k in ("rain", "wind", "day", "night")):
            items.append(("ambience", "megaglest-data", p, split.noise_is_held_out("megaglest-data", p)))
    zpath = os.path.join(root, "0ad-data", OAD_ZIP)
    if os.path.exists(zpath):
        with zipfile.ZipFile(zpath) as z:
            for m in sorted(z.namelist()):
                if m.startswith("audio/ambient/") and m.endswith(".ogg"):
                    p = OAD_ZIP + "/" + m
                    items.append(("ambience", "0ad-data", p, split.noise_is_held_out("0ad-data", p)))
    return items


def read_bytes(root, pkg, path):
    if pkg == "0ad-data" and path.startswith(OAD_ZIP + "/"):
        with zipfile.ZipFile(os.path.join(root, pkg, OAD_ZIP)) as z:
            return z.read(path[len(OAD_ZIP) + 1:])
    with open(os.path.join(root, pkg, path), "rb") as f:
        return f.read()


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
    root, kind, pkg, path, held = args
    import soundfile as sf
    from scipy.signal import resample_poly
    try:
        raw = read_bytes(root, pkg, path)
        x, sr = sf.read(io.BytesIO(raw), dtype="float64", always_2d=True)
    except Exception as e:  # unreadable format
        return {"status": f"unreadable: {type(e).__name__}", "path": path, "package": pkg}
    digest = hashlib.sha1(raw).hexdigest()
    # Clipping: more than a few samples at full scale in any channel.
    peak_count = int((np.abs(x) >= 0.999).sum())
    if peak_count > 3 + 0.0002 * x.size:
        return {"status": "clipped", "path": path, "package": pkg, "sha1": digest}
    x = x.mean(axis=1)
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
    elif kind == "ambience":
        rms = np.sqrt((x ** 2).mean())
        if rms < 1e-5:
            return {"status": "silent", "path": path, "package": pkg, "sha1": digest}
        x = x * (0.05 / rms)
    return {"status": "ok", "kind": kind, "package": pkg, "path": path, "held_out": held,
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


def write_class(out_dir, name, clips):
    path = os.path.join(out_dir, name + ".f32")
    entries = []
    pos = 0
    with open(path, "wb") as f:
        for c in clips:
            a = np.ascontiguousarray(c["audio"], dtype="<f4")
            f.write(a.tobytes())
            e = {k: c[k] for k in ("package", "path", "kind", "sha1", "cutoff_hz", "sr") if k in c}
            e.update(offset=pos, length=int(a.size))
            entries.append(e)
            pos += a.size
    return {"file": name + ".f32", "samples": pos, "seconds": pos / SR, "clips": entries}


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
    results = []
    with ProcessPoolExecutor(args.jobs) as ex:
        for i, r in enumerate(ex.map(load_one, [(args.extract,) + it for it in items], chunksize=16)):
            results.append(r)
            if i % 2000 == 0:
                print(f"  {i} files, {time.time() - t0:.0f} s", flush=True)
    stats = {}
    seen = set()
    kept = []
    for r in results:
        key = r["status"]
        if r["status"] == "ok":
            if r["sha1"] in seen:
                key = "duplicate"
            else:
                seen.add(r["sha1"])
                kept.append(r)
        stats[key] = stats.get(key, 0) + 1
    print("file status:", stats, flush=True)

    classes = {k: [] for k in ("speech_train", "speech_eval", "speechbl_train", "speechbl_eval",
                               "noise_train", "noise_eval")}
    keys = {False: [], True: []}
    for r in kept:
        part = "eval" if r["held_out"] else "train"
        if r["kind"] == "speech":
            full = r["package"] not in BAND_SPEECH and r["cutoff_hz"] >= FULL_BAND_HZ
            if not full and r["cutoff_hz"] < 3500:
                continue
            classes[("speech_" if full else "speechbl_") + part].append(r)
        elif r["kind"] == "key":
            keys[r["held_out"]].append(r)
        else:
            classes["noise_" + part].append(r)
    rng = np.random.default_rng(args.seed)
    for held, count in ((False, 120), (True, 30)):
        if keys[held]:
            for i, y in enumerate(typing_sequences(keys[held], count, 8.0, rng)):
                classes["noise_eval" if held else "noise_train"].append(
                    {"kind": "typing", "package": "bucklespring-data", "path": f"typing-{i:03d}",
                     "cutoff_hz": SR / 2, "audio": y})
    index = {"sample_rate": SR, "seed": args.seed, "stats": stats, "classes": {}}
    for name, clips in classes.items():
        index["classes"][name] = write_class(args.out, name, clips)
        print(f"{name}: {len(clips)} clips, {index['classes'][name]['seconds'] / 60:.1f} min", flush=True)
    with open(os.path.join(args.out, "index.json"), "w") as f:
        json.dump(index, f, indent=1)
    print(f"done in {time.time() - t0:.0f} s", flush=True)


if __name__ == "__main__":
    main()
