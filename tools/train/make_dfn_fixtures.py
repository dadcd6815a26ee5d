"""Writes the golden fixtures of the deep-filtering network's C++ tests.

    /usr/bin/python3 tools/train/make_dfn_fixtures.py [--out tests/denoise/fixtures]

Seeded random weights (batch-norm statistics calibrated on the input so that
activations stay in range, values rounded to multiples of 1/512 so the file
compresses), an input of noise plus tones, and what the network computes
frame by frame: 480-sample frames advancing by 240, per frame the ERB gains,
the deep-filter coefficients and the 480 output samples. The same input also
runs through the pass-through set. The frame-by-frame reference
(dfn_model.FrameEngine) is checked against the sequence model before
anything is written. See tests/denoise/fixtures/README.md for the files.
"""
import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dfn_model as dm  # noqa: E402
import qvnw  # noqa: E402

SEED = 20261216
FRAMES = 200
QUANTUM = 1.0 / 512


def make_input(rng, frames=FRAMES):
    n = dm.HOP * (frames + 1)
    t = np.arange(n) / dm.SR
    x = 0.05 * rng.standard_normal(n)
    for f, a in ((220.0, 0.2), (1250.0, 0.1), (3100.0, 0.05), (9000.0, 0.02)):
        x += a * np.sin(2 * np.pi * f * t + rng.uniform(0, 2 * np.pi))
    env = np.ones(n)
    env[n // 3:n // 3 + 4800] = 0.01           # a quiet stretch
    env[2 * n // 3:] = np.linspace(1.0, 0.3, n - 2 * n // 3)
    return (x * env).astype(np.float32)


def random_tables(x):
    torch.manual_seed(SEED)
    net = dm.DfnNet()
    fr = dm.frame_signal(x)
    X = dm.spectrum(fr)
    erb, df = dm.features(X)
    # Calibrate the batch-norm statistics on the input itself.
    for mod in net.modules():
        if isinstance(mod, torch.nn.BatchNorm2d):
            mod.momentum = None
            mod.reset_running_stats()
    net.train()
    with torch.no_grad():
        net(torch.from_numpy(erb)[None], torch.from_numpy(df)[None])
        g = torch.Generator().manual_seed(SEED + 1)
        for mod in net.modules():
            if isinstance(mod, torch.nn.BatchNorm2d):
                mod.weight.copy_(0.8 + 0.4 * torch.rand(mod.weight.shape, generator=g))
                mod.bias.copy_(0.2 * torch.rand(mod.bias.shape, generator=g) - 0.05)
        out_bn = net.layers["erb_dec_conv0_out_1"]
        out_bn.weight.fill_(1.2)
        out_bn.bias.fill_(0.2)
        df_bn = net.layers["df_dec_df_convp_3"]
        df_bn.weight.fill_(0.25)
        df_bn.bias.zero_()
        df_bn.bias[dm.IDENTITY_CHANNEL] = 0.5
        net.layers["df_dec_df_out_0"].weight.mul_(2.0)
    tables = []
    for name, a in dm.export_tables(net):
        q = np.round(a / QUANTUM) * QUANTUM
        if "running_var" in name:
            q = np.maximum(q, QUANTUM)
        tables.append((name, q.astype(np.float32)))
    return tables


def run_frames(tables, x):
    eng = dm.FrameEngine(tables)
    fr = dm.frame_signal(x)
    outs, gains, coefs, erb, df = [], [], [], [], []
    for t in range(fr.shape[0]):
        o, m, c, (e, d) = eng.process(fr[t])
        outs.append(o)
        gains.append(m)
        coefs.append(np.stack([c.real, c.imag], axis=-1))
        erb.append(e)
        df.append(d)
    return (np.array(outs, np.float32), np.array(gains, np.float32), np.array(coefs, np.float32),
            np.array(erb, np.float32), np.array(df, np.float32))


def check_sequence_model(tables, x, gains, coefs, outs):
    """The training model must compute what the frame-by-frame engine does."""
    net = dm.load_tables(dm.DfnNet(), tables).eval()
    fr = dm.frame_signal(x)
    X = dm.spectrum(fr)
    erb, df = dm.features(X)
    with torch.no_grad():
        m, c = net(torch.from_numpy(erb)[None], torch.from_numpy(df)[None])
        Y = net.enhance(torch.from_numpy(X)[None], m, c)
        y = dm.synthesize(Y)[0].numpy()
    ola = np.zeros_like(y)
    for t in range(outs.shape[0]):
        ola[t * dm.HOP:t * dm.HOP + dm.N_FFT] += outs[t]
    cc = c[0].numpy()
    errs = (np.abs(m[0].numpy() - gains).max(),
            max(np.abs(cc.real - coefs[..., 0]).max(), np.abs(cc.imag - coefs[..., 1]).max()),
            np.abs(y - ola).max())
    print(f"sequence model vs frame engine: gains {errs[0]:.2e}, coefs {errs[1]:.2e}, output {errs[2]:.2e}")
    if max(errs) > 1e-5:
        raise SystemExit("the sequence model disagrees with the frame-by-frame engine")


def save(path, a):
    np.ascontiguousarray(a, dtype="<f4").tofile(path)


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--out", default=os.path.join(here, "..", "..", "tests", "denoise", "fixtures"))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    rng = np.random.default_rng(SEED)
    x = make_input(rng)
    save(os.path.join(args.out, "dfn_input.f32"), x)

    tables = random_tables(x)
    outs, gains, coefs, erb, df = run_frames(tables, x)
    check_sequence_model(tables, x, gains, coefs, outs)
    print(f"random set: gains in [{gains[2:].min():.3f}, {gains[2:].max():.3f}] "
          f"(mean {gains[2:].mean():.3f}), |coefs| max {np.abs(coefs).max():.3f}, "
          f"output rms {np.sqrt((outs ** 2).mean()):.4f}")
    qvnw.write(os.path.join(args.out, "dfn_random.qvnw"), dm.MODEL_NAME, tables)
    save(os.path.join(args.out, "dfn_random_gains.f32"), gains)
    save(os.path.join(args.out, "dfn_random_coefs.f32"), coefs)
    save(os.path.join(args.out, "dfn_random_output.f32"), outs)
    save(os.path.join(args.out, "dfn_features_erb.f32"), erb)
    save(os.path.join(args.out, "dfn_features_df.f32"), df)

    pt = dm.passthrough_tables()
    outs, gains, coefs, _, _ = run_frames(pt, x)
    check_sequence_model(pt, x, gains, coefs, outs)
    assert np.all(gains == 1.0)
    qvnw.write(os.path.join(args.out, "dfn_passthrough.qvnw"), dm.MODEL_NAME, pt)
    save(os.path.join(args.out, "dfn_passthrough_output.f32"), outs)
    ola = np.zeros(x.size)
    for t in range(outs.shape[0]):
        ola[t * dm.HOP:t * dm.HOP + dm.N_FFT] += outs[t]
    lag = dm.DF_LOOKAHEAD * dm.HOP
    err = np.abs(ola[lag + dm.HOP:-dm.HOP] - x[dm.HOP:-dm.HOP - lag]).max()
    print(f"pass-through set: overlap-added output = input delayed by {lag} samples within {err:.1e}")


if __name__ == "__main__":
    main()
