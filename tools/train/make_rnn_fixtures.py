"""Writes the golden fixtures of the low-level suppressor's C++ tests.

    /usr/bin/python3 tools/train/make_rnn_fixtures.py [--out tests/denoise/fixtures]

An input in the 16-bit range (a voiced buzz whose pitch glides, noise, a
silent stretch and a loud burst), its 42 features per frame as the training
pipeline computes them (rnn_model.features), seeded random weights (values
multiples of 1/256, so that no layer saturates) and what the network and the
synthesis make of the input frame by frame with those weights (float64
reference rnn_model.FrameEngine, checked against the torch model first).
See tests/denoise/fixtures/README.md for the files.
"""
import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvnw  # noqa: E402
import rnn_model as rm  # noqa: E402

SEED = 20261216
FRAMES = 120
QUANTUM = 1.0 / 256


def make_input(rng, frames=FRAMES):
    n = rm.HOP * frames
    t = np.arange(n) / rm.SR
    f0 = 110 + 150 * t / t[-1]                      # 110 .. 260 Hz
    phase = 2 * np.pi * np.cumsum(f0) / rm.SR
    buzz = sum(np.sin(k * phase) / k for k in range(1, 30))
    x = 4000 * buzz * (0.6 + 0.4 * np.sin(2 * np.pi * 3 * t)) + 300 * rng.standard_normal(n)
    x[40 * rm.HOP:55 * rm.HOP] = 0.0                 # silence
    x[80 * rm.HOP:84 * rm.HOP] *= 4                  # a loud burst
    return np.round(x).astype(np.float32)            # 16-bit values


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default="tests/denoise/fixtures")
    args = ap.parse_args()
    rng = np.random.default_rng(SEED)
    x = make_input(rng)
    feats, X, _ = rm.features(x.astype(np.float64))

    torch.manual_seed(SEED)
    net = rm.RnnNet()
    with torch.no_grad():
        for p in net.parameters():
            p.copy_(torch.round(p * 2 / QUANTUM) * QUANTUM)
    tables = rm.export_tables(net)
    with torch.no_grad():
        g_t, v_t = net(torch.from_numpy(feats)[None])
    eng = rm.FrameEngine(tables)
    gains = np.zeros((FRAMES, rm.NB))
    vad = np.zeros(FRAMES)
    for i in range(FRAMES):
        gains[i], vad[i] = eng.process(feats[i])
    worst = max(np.abs(gains - g_t[0].numpy()).max(), np.abs(vad - v_t[0].numpy()).max())
    print(f"reference against torch: {worst:.2e}")
    assert worst < 1e-5
    out = rm.apply_gains(X, gains)[:FRAMES * rm.HOP]

    os.makedirs(args.out, exist_ok=True)
    x.tofile(os.path.join(args.out, "rnn_input.f32"))
    feats.astype("<f4").tofile(os.path.join(args.out, "rnn_features.f32"))
    qvnw.write(os.path.join(args.out, "rnn_random.qvnw"), rm.MODEL_NAME, tables)
    gains.astype("<f4").tofile(os.path.join(args.out, "rnn_random_gains.f32"))
    vad.astype("<f4").tofile(os.path.join(args.out, "rnn_random_vad.f32"))
    out.astype("<f4").tofile(os.path.join(args.out, "rnn_random_output.f32"))
    periods, _ = rm.pitch_track(x.astype(np.float64))
    print("periods", periods[::10], "gains", gains.min(), gains.max(), "vad", vad.min(), vad.max(),
          "features", np.abs(feats).max())


if __name__ == "__main__":
    main()
