"""Exports a training checkpoint of the low-level suppressor as a weight file.

    /usr/bin/python3 tools/train/export_rnn.py CHECKPOINT OUT.qvnw \
        [--extract /work/datasets/extract] [--eval-table table.txt] \
        [--eval-package PKG.json --eval-voice VOICE.json]

Writes OUT.qvnw (the engine's weight format, model `rnnoise`, 42 tables)
and OUT.provenance.json: packages and versions the data came from, seeds and
the training configuration, steps, training time, the last logged loss and
held-out SI-SDR proxy, the SHA-256 of the weight file, the software versions
used, and (if given) the evaluation table of quorvane-denoise-eval (its text,
or the JSON file of its --json option, stored under "evaluation"), and
the JSON tables of both evaluation sets as export_dfn.py stores them.

Before writing, the exported tables are run frame by frame through the
float64 reference (rnn_model.FrameEngine) and compared with the torch model.
"""
import argparse
import os
import platform
import sys

import numpy as np
import scipy
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rnn_model as rm  # noqa: E402
from export_dfn import add_arguments, evaluation_sets, write_with_provenance  # noqa: E402


def self_check(net, tables, frames=100):
    rng = np.random.default_rng(3)
    n = rm.HOP * frames
    t = np.arange(n) / rm.SR
    x = 3000 * rng.standard_normal(n) + 8000 * np.sin(2 * np.pi * 180 * t) * (np.sin(2 * np.pi * 2 * t) > 0)
    f, _, _ = rm.features(x)
    with torch.no_grad():
        g, v = net(torch.from_numpy(f)[None])
    eng = rm.FrameEngine(tables)
    worst = 0.0
    for i in range(frames):
        gg, vv = eng.process(f[i])
        worst = max(worst, np.abs(gg - g[0, i].numpy()).max(), abs(vv - v[0, i].item()))
    return worst


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoint")
    ap.add_argument("out")
    add_arguments(ap)
    ap.add_argument("--note", default=None, help="free text for the provenance (e.g. a change of configuration)")
    args = ap.parse_args()
    ck = torch.load(args.checkpoint, map_location="cpu")
    net = rm.RnnNet()
    net.load_state_dict(ck["model"])
    net.eval()
    tables = rm.export_tables(net)
    worst = self_check(net, tables)
    print(f"reference check: largest difference {worst:.2e}")
    if worst > 1e-4:
        raise SystemExit("exported tables do not reproduce the torch model")
    cfg = ck.get("config", {})
    write_with_provenance(
        args.out, rm.MODEL_NAME, tables, ck, args.checkpoint, args.extract, args.eval_table,
        sequences_seen=(ck.get("step") or 0) * cfg.get("batch_per_proc", 0) * cfg.get("procs", 0),
        seeds={"training": cfg.get("seed"), "torch_init": cfg.get("seed"), "held_out_proxy": 12345},
        software={"python": platform.python_version(), "torch": torch.__version__,
                  "numpy": np.__version__, "scipy": scipy.__version__},
        note=args.note, **evaluation_sets(args))


if __name__ == "__main__":
    main()
