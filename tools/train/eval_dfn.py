"""Quick held-out figures of a deep-filtering checkpoint or weight file.

    /usr/bin/python3 tools/train/eval_dfn.py CHECKPOINT_OR_QVNW \
        [--set /work/datasets/eval-pkg] [--limit 10]

Runs the torch model (which computes what the engine computes) over the
evaluation set of make_eval_set.py (by default the package-held-out one;
only its speech-in-noise clips) and prints, per noise type and SNR, the
mean SI-SDR of the output and its improvement over the input, and the SI-SDR
of clean speech passed through. The output is aligned by the network's
fixed delay (two hops, 480 samples); the first second is left out so the
running normalisations are warm. The engine's own figures, beside the
peers', come from quorvane-denoise-eval; this is the trainer's quick look.
"""
import argparse
import collections
import csv
import os
import sys

import numpy as np
import soundfile as sf
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dfn_model as dm  # noqa: E402
import qvnw  # noqa: E402
from train_dfn import si_sdr  # noqa: E402


def load_net(path):
    net = dm.DfnNet()
    if path.endswith(".qvnw"):
        _, tables = qvnw.read(path)
        dm.load_tables(net, tables)
    else:
        net.load_state_dict(torch.load(path, map_location="cpu")["model"])
    return net.eval()


def enhance(net, x):
    n = x.size
    pad = (-(n - dm.N_FFT)) % dm.HOP
    xp = np.concatenate([x, np.zeros(pad + dm.N_FFT, np.float32)])
    X = dm.spectrum(dm.frame_signal(xp))
    erb, df = dm.features(X)
    with torch.no_grad():
        m, c = net(torch.from_numpy(erb)[None], torch.from_numpy(df)[None])
        y = dm.synthesize(net.enhance(torch.from_numpy(X)[None], m, c))[0].numpy()
    lag = dm.DF_LOOKAHEAD * dm.HOP
    return np.clip(y[lag:lag + n], -1, 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("weights")
    ap.add_argument("--set", default="/work/datasets/eval-pkg")
    ap.add_argument("--limit", type=int, default=10, help="speech clips (0: all)")
    args = ap.parse_args()
    torch.set_num_threads(1)
    net = load_net(args.weights)
    with open(os.path.join(args.set, "manifest.tsv")) as f:
        rows = [r for r in csv.DictReader(f, delimiter="\t") if r.get("case", "speech") == "speech"]
    clips = sorted({r["clean"] for r in rows})
    if args.limit > 0:
        keep = set(clips[:args.limit])
        rows = [r for r in rows if r["clean"] in keep]
    res = collections.defaultdict(list)
    skip = dm.SR
    for r in rows:
        x, _ = sf.read(os.path.join(args.set, r["noisy"]), dtype="float32")
        s, _ = sf.read(os.path.join(args.set, r["clean"]), dtype="float32")
        y = enhance(net, x)
        out = si_sdr(y[skip:].astype(np.float64), s[skip:].astype(np.float64))
        inp = si_sdr(x[skip:].astype(np.float64), s[skip:].astype(np.float64))
        res[(r["noise_type"], r["snr_db"])].append((out, out - inp))
    print(f"{'noise':<12}{'SNR':>6}{'SI-SDR out':>12}{'improvement':>13}{'clips':>7}")
    by_snr = collections.defaultdict(list)
    for (kind, snr), v in sorted(res.items(), key=lambda kv: (kv[0][0], float(kv[0][1]) if kv[0][1] != "clean" else 99)):
        v = np.array(v)
        print(f"{kind:<12}{snr:>6}{v[:, 0].mean():>12.1f}{v[:, 1].mean():>+13.1f}{len(v):>7}")
        by_snr[snr].extend(v[:, 1] if snr != "clean" else v[:, 0])
    print("mean over noise types: " + ", ".join(
        f"{k} dB {np.mean(v):+.1f}" if k != "clean" else f"clean speech out {np.mean(v):.1f} dB"
        for k, v in sorted(by_snr.items(), key=lambda kv: float(kv[0]) if kv[0] != "clean" else 99)))


if __name__ == "__main__":
    main()
