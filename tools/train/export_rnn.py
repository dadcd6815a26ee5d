"""Exports a training checkpoint of the low-level suppressor as a weight file.

    /usr/bin/python3 tools/train/export_rnn.py CHECKPOINT OUT.qvnw \
        [--extract /work/datasets/extract] [--eval-table table.txt]

Writes OUT.qvnw (the engine's weight format, model `rnnoise`, 42 tables)
and OUT.provenance.json: packages and versions the data came from, seeds and
the training configuration, steps, training time, the last logged loss and
held-out SI-SDR proxy, the SHA-256 of the weight file, the software versions
used, and (if given) the evaluation table of quorvane-denoise-eval.

Before writing, the exported tables are run frame by frame through the
float64 reference (rnn_model.FrameEngine) and compared with the torch model.
"""
import argparse
import datetime
import hashlib
import json
import os
import platform
import subprocess
import sys

import numpy as np
import scipy
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvnw  # noqa: E402
import rnn_model as rm  # noqa: E402
from export_dfn import package_versions  # noqa: E402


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
    ap.add_argument("--extract", default="/work/datasets/extract")
    ap.add_argument("--eval-table", default=None)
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
    qvnw.write(args.out, rm.MODEL_NAME, tables)
    with open(args.out, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    hist = ck.get("history", [])
    losses = [h for h in hist if "loss" in h]
    evals = [h for h in hist if "eval" in h]
    try:
        commit = subprocess.run(["git", "rev-parse", "HEAD"], capture_output=True, text=True,
                                cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
    except OSError:
        commit = ""
    cfg = ck.get("config", {})
    prov = {
        "model": rm.MODEL_NAME,
        "weights_sha256": digest,
        "exported": datetime.datetime.utcnow().isoformat(timespec="seconds") + "Z",
        "source_commit": commit,
        "checkpoint": os.path.basename(args.checkpoint),
        "step": ck.get("step"),
        "training_hours": ck.get("train_seconds", 0.0) / 3600,
        "sequences_seen": (ck.get("step") or 0) * cfg.get("batch_per_proc", 0) * cfg.get("procs", 0),
        "seeds": {"training": cfg.get("seed"), "torch_init": cfg.get("seed"), "held_out_proxy": 12345},
        "config": cfg,
        "software": {"python": platform.python_version(), "torch": torch.__version__,
                     "numpy": np.__version__, "scipy": scipy.__version__},
        "packages": package_versions(args.extract),
        "final_loss": losses[-1] if losses else None,
        "last_heldout_si_sdr_proxy": evals[-1] if evals else None,
        "evaluation_table": open(args.eval_table).read() if args.eval_table else None,
        "note": args.note,
    }
    with open(os.path.splitext(args.out)[0] + ".provenance.json", "w") as f:
        json.dump(prov, f, indent=1)
    print(f"wrote {args.out} ({digest[:16]}...), step {prov['step']}, "
          f"{prov['training_hours']:.2f} h trained")


if __name__ == "__main__":
    main()
