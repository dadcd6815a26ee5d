"""Exports a training checkpoint of the deep-filtering network as a weight file.

    /usr/bin/python3 tools/train/export_dfn.py CHECKPOINT OUT.qvnw \
        [--extract /work/datasets/extract] [--eval-table table.txt] \
        [--eval-package PKG.json --eval-package-b PKGB.json --eval-voice VOICE.json]

Writes OUT.qvnw (the engine's weight format, model `dfn`, 126 tables) and
OUT.provenance.json: packages and versions the data came from, seeds and
the training configuration, steps, training time, audio seen, the last
logged loss and held-out SI-SDR proxy, the SHA-256 of the weight file, and
(if given) the evaluation tables of quorvane-denoise-eval: its printed text,
or the file its --json option writes (a name ending in .json), which goes in
as JSON under "evaluation". The set about to be built in carries the JSON
tables of the evaluation sets, every processor in one run: --eval-package
and --eval-package-b (make_eval_set.py --split package, --fold a and b: two
folds of packages training never read) and --eval-voice (--split voice),
stored as "evaluation_package_held_out", "evaluation_package_held_out_b"
and "evaluation_voice_held_out".

Before writing, the exported tables are run frame by frame through the
independent reference (dfn_model.FrameEngine) and compared with the torch
model in inference mode.
"""
import argparse
import datetime
import hashlib
import json
import os
import subprocess
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dfn_model as dm  # noqa: E402
import qvnw  # noqa: E402


def package_versions(extract):
    path = os.path.join(extract, "versions.txt")
    if os.path.exists(path):
        with open(path) as f:
            return dict(line.split(None, 1) for line in f.read().split("\n") if line.strip())
    return {}


EVALUATION_NOTE = ("quorvane-denoise-eval, every processor in one run: the package-held-out sets (two "
                   "folds) read only packages training never read; the voice-held-out set holds out voices "
                   "and files inside the training packages and overstates the trained sets")


def add_arguments(ap):
    ap.add_argument("--extract", default="/work/datasets/extract")
    ap.add_argument("--eval-table", default=None)
    ap.add_argument("--eval-package", default=None, help="--json tables on the package-held-out set")
    ap.add_argument("--eval-package-b", default=None, help="--json tables on the second package-held-out fold")
    ap.add_argument("--eval-voice", default=None, help="--json tables on the voice-held-out set")


def evaluation_sets(args):
    sets = {}
    for key, path in (("evaluation_package_held_out", args.eval_package),
                      ("evaluation_package_held_out_b", args.eval_package_b),
                      ("evaluation_voice_held_out", args.eval_voice)):
        if path:
            with open(path) as f:
                sets[key] = json.load(f)
    if sets:
        sets["evaluation_note"] = EVALUATION_NOTE
    return sets


def write_with_provenance(out, model_name, tables, ck, checkpoint, extract, eval_table, **extra):
    """Writes the weight file and OUT.provenance.json beside it: the file's
    SHA-256, the commit, the checkpoint's step, training time, configuration,
    last logged loss and held-out proxy, the data packages' versions, the
    evaluation table if given, and the model's own entries (extra)."""
    qvnw.write(out, model_name, tables)
    with open(out, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    hist = ck.get("history", [])
    losses = [h for h in hist if "loss" in h]
    evals = [h for h in hist if "eval" in h]
    try:
        commit = subprocess.run(["git", "rev-parse", "HEAD"], capture_output=True, text=True,
                                cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
    except OSError:
        commit = ""
    prov = {
        "model": model_name,
        "weights_sha256": digest,
        "exported": datetime.datetime.utcnow().isoformat(timespec="seconds") + "Z",
        "source_commit": commit,
        "checkpoint": os.path.basename(checkpoint),
        "step": ck.get("step"),
        "training_hours": ck.get("train_seconds", 0.0) / 3600,
        **extra,
        "config": ck.get("config", {}),
        "packages": package_versions(extract),
        "final_loss": losses[-1] if losses else None,
        "last_heldout_si_sdr_proxy": evals[-1] if evals else None,
        "evaluation_table": open(eval_table).read() if eval_table and not eval_table.endswith(".json") else None,
    }
    if eval_table and eval_table.endswith(".json"):
        with open(eval_table) as f:
            prov["evaluation"] = json.load(f)
    with open(os.path.splitext(out)[0] + ".provenance.json", "w") as f:
        json.dump(prov, f, indent=1)
    print(f"wrote {out} ({digest[:16]}...), step {prov['step']}, {prov['training_hours']:.2f} h trained")
    return prov


def self_check(net, tables, frames=60):
    rng = np.random.default_rng(3)
    n = dm.HOP * (frames + 1)
    t = np.arange(n) / dm.SR
    x = (0.05 * rng.standard_normal(n) + 0.1 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)
    X = dm.spectrum(dm.frame_signal(x))
    erb, df = dm.features(X)
    net.eval()
    with torch.no_grad():
        m, c = net(torch.from_numpy(erb)[None], torch.from_numpy(df)[None])
    eng = dm.FrameEngine(tables)
    fr = dm.frame_signal(x)
    worst = 0.0
    for i in range(frames):
        _, mm, cc, _ = eng.process(fr[i])
        worst = max(worst, np.abs(mm - m[0, i].numpy()).max())
        if i >= 2:
            worst = max(worst, np.abs(cc - c[0, i].numpy()).max())
    return worst


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoint")
    ap.add_argument("out")
    add_arguments(ap)
    args = ap.parse_args()
    ck = torch.load(args.checkpoint, map_location="cpu")
    net = dm.DfnNet()
    net.load_state_dict(ck["model"])
    tables = dm.export_tables(net.eval())
    worst = self_check(net, tables)
    print(f"reference check: largest difference {worst:.2e}")
    if worst > 1e-4:
        raise SystemExit("exported tables do not reproduce the torch model")
    write_with_provenance(args.out, dm.MODEL_NAME, tables, ck, args.checkpoint, args.extract, args.eval_table,
                          audio_hours_seen=ck.get("audio_seconds", 0.0) / 3600, **evaluation_sets(args))


if __name__ == "__main__":
    main()
