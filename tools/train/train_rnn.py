"""Trains the low-level suppressor's recurrent network (rnn_model.py).

    nohup nice -n 10 /usr/bin/python3 tools/train/train_rnn.py \
        --prepared /work/datasets/prepared --run-dir /work/train-runs/rnn --procs 2 &

The loop, its processes, checkpoints and resumption are train_loop.py's,
shared with train_dfn.py; --init starts a new run directory from a
checkpoint such as tools/train/checkpoints/rnn_resume.pt. Mixtures are
train_dfn.py's, with this network's own settings. Validation applies the
network's band gains to mixtures of the validation packages (split.py) and
keeps the best validated checkpoint as ckpt_best.pt; the validation set,
its word counts and its score are train_dfn.py's.
"""
import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mixtures  # noqa: E402
import rnn_model as rm  # noqa: E402
import train_loop  # noqa: E402
from train_dfn import (make_validation_set, measure_outputs, mixture_options, validation_line,  # noqa: E402
                       validation_score)

DEFAULTS = {
    "seed": 2,
    "batch_per_proc": 8,
    "seconds": 4.0,
    "preroll": 0.5,
    "lr": 1e-3,
    "weight_decay": 1e-4,
    "clip_grad": 1.0,
    "snr_range": [-5, 40],
    "p_clean": 0.1,
    "p_band": 0.5,
    "p_reverb": 0.3,
    "p_eq": 0.3,
    "under_weight": 3.0,
    "noise_p": list(mixtures.NOISE_P),
    "p_sparse": 0.0,
    "level_range": [-40, -15],
    "speed_spread": 0.0,
    "p_step": 0.0,
    "p_cold": 0.0,
    "p_bandlimit": 0.0,
    "p_tones": 0.0,
    "talker_resampler": "engine",
    "balance_packages": False,
    "pitch_semitones": 0.0,
    "p_high": 0.0,
    "babble_voices": [3, 8],
    "babble_snr_range": None,
    "babble_share": 0.0,
    "lr_min": 1e-3,          # a constant rate unless the schedule is changed
    "warmup_steps": 0,
}
SCALE = 32768.0


def example(corpus, cfg, rng):
    x, s, cut, _ = mixtures.make_mixture(corpus, rng, cfg["seconds"], cfg["preroll"], **mixture_options(cfg))
    f, X, _ = rm.features(x.astype(np.float64) * SCALE)
    S = rm.stft(s.astype(np.float64) * SCALE)
    g, vad = rm.targets(X, S, cut)
    return f, g, vad


class RnnTask(train_loop.Task):
    name = "rnn"

    def build(self, cfg):
        net = rm.RnnNet()
        return net, torch.optim.AdamW(net.parameters(), lr=cfg["lr"], weight_decay=cfg["weight_decay"])

    def prepare(self, cfg, prepared, rank):
        self.corpus = mixtures.Corpus(prepared, "train", cfg.get("balance_packages", False),
                                      cfg.get("babble_share", 0.0))
        self.val_items = make_validation_set(prepared, seed=4322, preroll=0.5,
                                             extras=("narrow", "tones")) if rank == 0 else None

    def step_loss(self, net, cfg, rank, step):
        rng = np.random.default_rng([cfg["seed"], rank, step])
        ex = [example(self.corpus, cfg, rng) for _ in range(cfg["batch_per_proc"])]
        f = torch.from_numpy(np.stack([e[0] for e in ex]))
        g = torch.from_numpy(np.stack([e[1] for e in ex]))
        v = torch.from_numpy(np.stack([e[2] for e in ex]))
        skip = int(cfg["preroll"] * rm.SR) // rm.HOP
        gains, vad = net(f)
        loss, gl, vl = rm.loss_fn(gains[:, skip:], vad[:, skip:], g[:, skip:], v[:, skip:],
                                  cfg.get("under_weight", 1.0))
        return loss, {"gain": gl, "vad": vl}

    def validate(self, net, cfg):
        """The deep-filtering validation (both folds, words), on the band gains."""
        net.eval()

        def run(x, cold):
            ff, X, _ = rm.features(x.astype(np.float64) * SCALE)
            gg, _ = net(torch.from_numpy(ff)[None])
            y = rm.apply_gains(X, gg[0].numpy().astype(np.float64)) / SCALE
            return y[rm.HOP:]

        with torch.no_grad():
            res = measure_outputs(self.val_items, run, 0.5)
        net.train()
        return res, validation_score(res), validation_line(res)

    def audio_per_step(self, cfg):
        return cfg["batch_per_proc"] * cfg["seconds"]


def main():
    ap = argparse.ArgumentParser()
    train_loop.add_arguments(ap, "/work/train-runs/rnn", 29527, 2)
    args = ap.parse_args()
    cfg = train_loop.run_config(args, DEFAULTS, "train_rnn.py")
    train_loop.main(RnnTask(), args, cfg)


if __name__ == "__main__":
    main()
