#!/usr/bin/python3
"""Writes the real-audio fixture of the noise suppressors' quality test
(tests/denoise/real_audio_quality_test.cpp).

    /usr/bin/python3 tools/train/make_real_audio_fixture.py [--extract DIR] [--out DIR]

Two utterances of one kajongg voice, the power-station ambience of
lincity-ng-data and the rocket roar of scorched3d-data: validation packages
(split.py), which training never reads. Raw signed 16-bit little-endian mono
at 16 kHz, no header, each peaking at -6 dBFS:
  speech_16k.s16         the two utterances (silence trimmed) with a 0.3 s pause
  power_station_16k.s16  1 s of the ambience from 1 s in (recorded at 11025 Hz)
  rocket_16k.s16         1 s of the roar from 1 s in (recorded at 44.1 kHz)
The test takes them to 48 kHz with the engine's resampler and mixes them.
"""
import argparse
import math
import os

import numpy as np
import scipy.signal
import soundfile as sf

RATE = 16000
SPEECH = ("kajongg/usr/share/kajongg/voices/female1/originalcall.ogg",
          "kajongg/usr/share/kajongg/voices/female1/dangerousgame.ogg")
NOISES = (("power_station_16k.s16", "lincity-ng-data/usr/share/games/lincity-ng/sounds/PowerCoalFull.wav"),
          ("rocket_16k.s16", "scorched3d-data/usr/share/games/scorched3d/data/globalmods/none/data/wav/misc/rocket.wav"))


def mono_at(path, rate):
    x, r = sf.read(path, dtype="float64", always_2d=True)
    x = x.mean(axis=1)
    g = math.gcd(rate, r)
    return scipy.signal.resample_poly(x, rate // g, r // g)


def trim(x, rate):
    """Drops the leading and trailing stretches more than 45 dB below the loudest 10 ms."""
    p = np.convolve(x ** 2, np.ones(rate // 100) / (rate // 100), mode="same")
    keep = np.nonzero(p >= p.max() * 10 ** -4.5)[0]
    return x[keep[0]:keep[-1] + 1]


def write_s16(path, x):
    x = x / np.max(np.abs(x)) * 0.5
    np.round(x * 32767).astype("<i2").tofile(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--extract", default="/work/datasets/extract")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                  "../../tests/denoise/fixtures/real_audio"))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    parts = []
    for f in SPEECH:
        parts.append(trim(mono_at(os.path.join(args.extract, f), RATE), RATE))
        parts.append(np.zeros(int(0.3 * RATE)))
    write_s16(os.path.join(args.out, "speech_16k.s16"), np.concatenate(parts[:-1]))
    for name, f in NOISES:
        write_s16(os.path.join(args.out, name), mono_at(os.path.join(args.extract, f), RATE)[RATE:2 * RATE])


if __name__ == "__main__":
    main()
